#include "codec/yaml11.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>

#include "codec/number.hpp"

namespace orvel::codec::detail {

namespace {

bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

bool allOf(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

// Skips ":" [0-5]?[0-9] groups (base 60) from position i; returns the position after them and
// whether there was at least one.
bool skipSexagesimal(std::string_view s, size_t& i) {
  size_t groups = 0;
  while (i < s.size() && s[i] == ':') {
    size_t j = i + 1;
    if (j + 1 < s.size() && s[j] >= '0' && s[j] <= '5' && isDigit(s[j + 1])) {
      j += 2;
    } else if (j < s.size() && isDigit(s[j])) {
      j += 1;
    } else {
      return false;
    }
    i = j;
    ++groups;
  }
  return groups > 0;
}

std::string_view unsigned_(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s;
}

// YAML 1.1 int: 0b…, 0…(octal), decimal, 0x…, base 60; "_" allowed.
bool isYaml11Int(std::string_view s) {
  const std::string_view b = unsigned_(s);
  if (b.empty()) return false;
  // Compared by hand: starts_with was not made inline and cost more than the rest of the test.
  if (b.size() >= 2 && b[0] == '0' && b[1] == 'b') return allOf(b.substr(2), "01_");
  if (b.size() >= 2 && b[0] == '0' && b[1] == 'x') {
    return allOf(b.substr(2), "0123456789abcdefABCDEF_");
  }
  if (b[0] == '0') return b.size() == 1 || allOf(b.substr(1), "01234567_");
  if (b[0] < '1' || b[0] > '9') return false;
  size_t i = 1;
  while (i < b.size() && (isDigit(b[i]) || b[i] == '_')) ++i;
  if (i == b.size()) return true;
  return skipSexagesimal(b, i) && i == b.size();
}

// Optional exponent [eE][-+][0-9]+ (YAML 1.1 requires the sign).
bool skipYaml11Exponent(std::string_view s, size_t& i) {
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  if (i + 1 >= s.size() || (s[i + 1] != '+' && s[i + 1] != '-')) return false;
  i += 2;
  if (i >= s.size()) return false;
  while (i < s.size() && isDigit(s[i])) ++i;
  return i == s.size();
}

// YAML 1.1 float: 1.5, 1., .5 (unsigned), 1.5e+3, base 60 with a fraction, .inf, .nan.
bool isYaml11Float(std::string_view s) {
  if (oneOf(s, {".nan", ".NaN", ".NAN"})) return true;
  const std::string_view b = unsigned_(s);
  if (oneOf(b, {".inf", ".Inf", ".INF"})) return true;
  if (b.empty()) return false;
  size_t i = 0;
  if (b[0] == '.') {
    if (b.size() != s.size() || b.size() < 2 || !isDigit(b[1])) return false;
    i = 1;
    while (i < b.size() && (isDigit(b[i]) || b[i] == '_')) ++i;
    return skipYaml11Exponent(b, i);
  }
  if (!isDigit(b[0])) return false;
  while (i < b.size() && (isDigit(b[i]) || b[i] == '_')) ++i;
  if (i < b.size() && b[i] == ':') {
    if (!skipSexagesimal(b, i) || i >= b.size() || b[i] != '.') return false;
    ++i;
    while (i < b.size() && (isDigit(b[i]) || b[i] == '_')) ++i;
    return i == b.size();
  }
  if (i >= b.size() || b[i] != '.') return false;
  ++i;
  while (i < b.size() && (isDigit(b[i]) || b[i] == '_')) ++i;
  return skipYaml11Exponent(b, i);
}

// Numbers as other common readers resolve them, "_" ignored: 1e3, -.5, 0o17, 0X1F.
bool isLooseNumber(std::string_view s) {
  std::string t;
  if (s.find('_') != std::string_view::npos) {
    for (char c : s) {
      if (c != '_') t += c;
    }
    s = t;
  }
  const std::string_view b = unsigned_(s);
  if (b.size() > 2 && b[0] == '0') {
    const char p = static_cast<char>(b[1] | 0x20);
    if (p == 'x') return allOf(b.substr(2), "0123456789abcdefABCDEF");
    if (p == 'o') return allOf(b.substr(2), "01234567");
    if (p == 'b') return allOf(b.substr(2), "01");
  }
  size_t i = 0;
  size_t digits = 0;
  while (i < b.size() && isDigit(b[i])) ++i, ++digits;
  if (i < b.size() && b[i] == '.') {
    ++i;
    while (i < b.size() && isDigit(b[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < b.size() && (b[i] == 'e' || b[i] == 'E')) {
    ++i;
    if (i < b.size() && (b[i] == '+' || b[i] == '-')) ++i;
    if (i >= b.size()) return false;
    while (i < b.size() && isDigit(b[i])) ++i;
  }
  return i == b.size();
}

size_t skipDigits(std::string_view s, size_t i, size_t min, size_t max) {
  size_t n = 0;
  while (i + n < s.size() && n < max && isDigit(s[i + n])) ++n;
  return n >= min ? i + n : std::string_view::npos;
}

// A date or time stamp: yyyy-m-d, optionally followed by a time of day and a zone.
bool isTimestamp(std::string_view s) {
  size_t i = skipDigits(s, 0, 4, 4);
  if (i == std::string_view::npos || i >= s.size() || s[i] != '-') return false;
  i = skipDigits(s, i + 1, 1, 2);
  if (i == std::string_view::npos || i >= s.size() || s[i] != '-') return false;
  i = skipDigits(s, i + 1, 1, 2);
  if (i == std::string_view::npos) return false;
  if (i == s.size()) return true;
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else {
    const size_t start = i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == start) return false;
  }
  i = skipDigits(s, i, 1, 2);
  for (int part = 0; part < 2; ++part) {
    if (i == std::string_view::npos || i >= s.size() || s[i] != ':') return false;
    i = skipDigits(s, i + 1, 1, 2);
  }
  if (i == std::string_view::npos) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i == s.size()) return true;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  i = skipDigits(s, i + 1, 1, 2);
  if (i == std::string_view::npos) return false;
  if (i < s.size() && s[i] == ':') i = skipDigits(s, i + 1, 2, 2);
  return i == s.size();
}

}  // namespace

// A text of at most seven bytes as one number, its bytes in order from the lowest and its length
// in the highest, so that words are told apart by one comparison each.
constexpr uint64_t packed(std::string_view s) {
  uint64_t v = uint64_t{s.size()} << 56;
  for (size_t i = 0; i < s.size(); ++i) v |= uint64_t{static_cast<unsigned char>(s[i])} << (8 * i);
  return v;
}

bool resolvesToNonText(std::string_view s) {
  static constexpr auto kWords = [] {
    constexpr std::string_view words[] = {"~",    "null", "Null", "NULL",  "y",     "Y",     "yes",
                                          "Yes",  "YES",  "n",    "N",     "no",    "No",    "NO",
                                          "true", "True", "TRUE", "false", "False", "FALSE", "on",
                                          "On",   "ON",   "off",  "Off",   "OFF",   "<<",    "="};
    std::array<uint64_t, std::size(words)> packedWords{};
    for (size_t i = 0; i < packedWords.size(); ++i) packedWords[i] = packed(words[i]);
    return packedWords;
  }();
  if (s.empty()) return true;
  const char c = s[0];
  if (s.size() <= 5) {
    switch (c) {
      // Every word starts with one of these.
      case '~':
      case 'n':
      case 'N':
      case 'y':
      case 'Y':
      case 't':
      case 'T':
      case 'f':
      case 'F':
      case 'o':
      case 'O':
      case '<':
      case '=':
        if (std::find(kWords.begin(), kWords.end(), packed(s)) != kWords.end()) return true;
        break;
      default:
        break;
    }
  }
  if (!isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  // No number or time stamp holds more than three minus signs (a date's two and a zone's one);
  // an identifier such as a UUID, the usual text that starts like a number, holds four, and a
  // UUID is known by where they stand without counting.
  if (s.size() == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-') return false;
  size_t minusSigns = 0;
  for (const char ch : s) {
    if (ch == '-' && ++minusSigns > 3) return false;
  }
  return isYaml11Int(s) || isYaml11Float(s) || isLooseNumber(s) || isTimestamp(s);
}

}  // namespace orvel::codec::detail
