#include "codec/number.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>

namespace orvel::codec::detail {

namespace {

bool isDigitOfBase(char c, int base) {
  if (base <= 10) return c >= '0' && c < '0' + base;
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

template <class F>
std::string toChars(F x, std::chars_format format) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, format);
  return std::string(buf, r.ptr);
}

template <class F>
std::string jsonNumberOf(F x) {
  if (!std::isfinite(x)) return "null";
  const F a = std::fabs(x);
  if (a != 0 && (a < F(1e-6) || a >= F(1e21))) {
    std::string s = toChars(x, std::chars_format::scientific);
    // to_chars pads the exponent to two digits (1e-07); the JSON form has none (1e-7).
    const size_t e = s.find('e');
    size_t first = e + 2;
    size_t end = first;
    while (end + 1 < s.size() && s[end] == '0') ++end;
    s.erase(first, end - first);
    return s;
  }
  return toChars(x, std::chars_format::fixed);
}

// The YAML form of a number whose shortest scientific form (to_chars) is s.
std::string yamlFromScientific(std::string_view s) {
  const size_t e = s.find('e');
  int exponent = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
  if (exponent < -4 || exponent >= 6) {
    std::string out(s);
    // YAML 1.1 readers take 1e+06 for text; the dot makes it a number.
    if (s.find('.') == std::string_view::npos) out.insert(e, ".0");
    return out;
  }
  // The same shortest digits without the exponent, as the fixed form of to_chars gives them.
  std::string_view mantissa = s.substr(0, e);
  std::string out;
  if (mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  char digits[64];
  size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') digits[count++] = c;
  }
  if (exponent >= 0) {
    const size_t whole = static_cast<size_t>(exponent) + 1;
    if (count <= whole) {
      out.append(digits, count);
      out.append(whole - count, '0');
    } else {
      out.append(digits, whole);
      out += '.';
      out.append(digits + whole, count - whole);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits, count);
  }
  return out;
}

// Shortest digits, in the fixed form where the decimal exponent is from -4 to 5 and in the
// scientific form elsewhere. One conversion to whichever form to_chars finds shorter serves in
// most cases: its fixed form is the one wanted when the exponent is in that range, and its
// scientific form holds the digits and the exponent.
template <class F>
NumberText yamlNumberOf(F x) {
  NumberText out;
  auto set = [&out](std::string_view s) {
    std::memcpy(out.bytes, s.data(), s.size());
    out.size = static_cast<uint8_t>(s.size());
    return out;
  };
  if (std::isnan(x)) return set(".nan");
  if (std::isinf(x)) return set(x > 0 ? ".inf" : "-.inf");
  const auto r = std::to_chars(out.bytes, out.bytes + sizeof out.bytes, x);
  const std::string_view s(out.bytes, static_cast<size_t>(r.ptr - out.bytes));
  out.size = static_cast<uint8_t>(s.size());
  if (x == 0) return out;
  // One look for the exponent and the dot of a text of a few bytes.
  size_t dot = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == 'e') return set(yamlFromScientific(s));
    if (s[i] == '.') dot = i;
  }
  const size_t first = s[0] == '-' ? 1 : 0;
  const size_t wholeEnd = dot == std::string_view::npos ? s.size() : dot;
  int exponent = 0;
  if (wholeEnd - first != 1 || s[first] != '0') {
    exponent = static_cast<int>(wholeEnd - first) - 1;
  } else {
    size_t k = dot + 1;
    while (s[k] == '0') ++k;
    exponent = -static_cast<int>(k - dot);
  }
  if (exponent >= -4 && exponent < 6) return out;
  char buf[64];
  const auto sci = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  return set(yamlFromScientific(std::string_view(buf, static_cast<size_t>(sci.ptr - buf))));
}

locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

// Decimals with few significant digits and a small power of ten, the common case, without the
// general conversion: the digits and the power of ten are both exact in F, so the one division
// or multiplication rounds once, as the general conversion does (Clinger's fast path). False for
// any other text, which takes the general way.
template <class F>
bool parseShortDecimal(std::string_view text, F& out) {
  // Mantissas below 2^24 and powers of ten up to 10^10 are exact in a float, below 2^53 and up to
  // 10^22 in a double.
  constexpr bool single = std::is_same_v<F, float>;
  constexpr uint64_t kMaxMantissa = single ? (uint64_t{1} << 24) : (uint64_t{1} << 53);
  constexpr int kMaxPower = single ? 10 : 22;
  static constexpr F kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  size_t i = 0;
  const size_t n = text.size();
  const bool negative = n > 0 && text[0] == '-';
  if (negative) ++i;
  if (i == n || !isDigit(text[i])) return false;
  uint64_t mantissa = 0;
  int power = 0;
  auto digit = [&](char c) {
    mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
    return mantissa < kMaxMantissa;
  };
  for (; i < n && isDigit(text[i]); ++i) {
    if (!digit(text[i])) return false;
  }
  if (i < n && text[i] == '.') {
    ++i;
    if (i == n || !isDigit(text[i])) return false;
    for (; i < n && isDigit(text[i]); ++i) {
      if (!digit(text[i])) return false;
      --power;
    }
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negativeExponent = i < n && text[i] == '-';
    if (i < n && (text[i] == '-' || text[i] == '+')) ++i;
    if (i == n || !isDigit(text[i])) return false;
    int exponent = 0;
    for (; i < n && isDigit(text[i]); ++i) {
      exponent = exponent * 10 + (text[i] - '0');
      if (exponent > 1000) return false;
    }
    power += negativeExponent ? -exponent : exponent;
  }
  if (i != n || power < -kMaxPower || power > kMaxPower) return false;
  F value = static_cast<F>(mantissa);
  value = power < 0 ? value / kPowers[-power] : value * kPowers[power];
  out = negative ? -value : value;
  return true;
}

template <class F>
Parsed parseDecimalOf(std::string_view text, F& out) {
  if (parseShortDecimal(text, out)) return Parsed::Ok;
  F value{};
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ptr != text.data() + text.size()) return Parsed::Invalid;
  if (r.ec == std::errc()) {
    out = value;
    return Parsed::Ok;
  }
  if (r.ec != std::errc::result_out_of_range) return Parsed::Invalid;
  // from_chars reports underflow and overflow alike and leaves no value; the C library rounds
  // the underflow case to the right subnormal or zero, and overflow gives infinity.
  const std::string copy(text);
  if constexpr (std::is_same_v<F, float>) {
    value = strtof_l(copy.c_str(), nullptr, cLocale());
  } else {
    value = strtod_l(copy.c_str(), nullptr, cLocale());
  }
  if (std::isinf(value)) return Parsed::OutOfRange;
  out = value;
  return Parsed::Ok;
}

// Decimal digits with optional fraction and exponent, as YAML readers resolve a float (also
// ".5" and "5."); the sign is already removed. A "_" may follow the first digit of the mantissa,
// never start it: YAML 1.1 reads "_1" as text.
bool isYamlDecimal(std::string_view s) {
  size_t i = 0;
  size_t intDigits = 0;
  while (i < s.size() && (isDigit(s[i]) || (s[i] == '_' && intDigits > 0))) {
    if (s[i++] != '_') ++intDigits;
  }
  size_t fracDigits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (isDigit(s[i]) || (s[i] == '_' && intDigits + fracDigits > 0))) {
      if (s[i++] != '_') ++fracDigits;
    }
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

std::string withoutUnderscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

template <class F>
Parsed parseYamlFloatOf(std::string_view text, F& out) {
  if (text.empty()) return Parsed::Invalid;
  const bool signed_ = text[0] == '+' || text[0] == '-';
  const bool negative = text[0] == '-';
  const std::string_view body = text.substr(signed_ ? 1 : 0);
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    out = negative ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
    return Parsed::Ok;
  }
  if (!signed_ && (body == ".nan" || body == ".NaN" || body == ".NAN")) {
    out = std::numeric_limits<F>::quiet_NaN();
    return Parsed::Ok;
  }
  if (auto whole = parseYamlInteger(text)) {
    out = static_cast<F>(*whole);
    return Parsed::Ok;
  }
  if (!isYamlDecimal(body)) return Parsed::Invalid;
  return parseDecimalOf((negative ? "-" : "") + withoutUnderscores(body), out);
}

}  // namespace

std::string jsonNumber(double x) { return jsonNumberOf(x); }
std::string jsonNumber(float x) { return jsonNumberOf(x); }
NumberText yamlNumberText(double x) { return yamlNumberOf(x); }
NumberText yamlNumberText(float x) { return yamlNumberOf(x); }
std::string yamlNumber(double x) { return std::string(yamlNumberOf(x).view()); }
std::string yamlNumber(float x) { return std::string(yamlNumberOf(x).view()); }

bool isJsonNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !isDigit(s[i])) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  return i == s.size();
}

Parsed parseDecimal(std::string_view text, float& out) { return parseDecimalOf(text, out); }
Parsed parseDecimal(std::string_view text, double& out) { return parseDecimalOf(text, out); }

std::optional<int64_t> parseYamlInteger(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // The prefix is read as written: a "_" only separates digits after a leading digit, 0x, 0o,
  // 0b or 0, so "_1" and "0_x10" are no numbers.
  if (body.empty() || !isDigit(body[0])) return std::nullopt;
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    base = 16, body.remove_prefix(2);
  } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) {
    base = 8, body.remove_prefix(2);
  } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) {
    base = 2, body.remove_prefix(2);
  } else if (body.size() > 1 && body[0] == '0') {
    base = 8, body.remove_prefix(1);
  }
  const std::string digits = withoutUnderscores(body);
  if (digits.empty() || !isDigitOfBase(digits[0], base)) return std::nullopt;
  uint64_t magnitude = 0;
  const char* end = digits.data() + digits.size();
  auto r = std::from_chars(digits.data(), end, magnitude, base);
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

Parsed parseYamlFloat(std::string_view text, float& out) { return parseYamlFloatOf(text, out); }
Parsed parseYamlFloat(std::string_view text, double& out) { return parseYamlFloatOf(text, out); }

}  // namespace orvel::codec::detail
