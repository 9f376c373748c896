// The YAML writer: builds the document from the field tables (yaml.hpp) and emits it in one of the
// two layouts. Each text is written in the first style that reads back unchanged under YAML 1.1
// (plain, single quotes, literal block, double quotes).

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "codec/number.hpp"
#include "codec/yaml.hpp"

namespace orvel::codec::detail {

namespace {

using Kind = YamlOut::Kind;

bool isDigit(char32_t c) { return c >= '0' && c <= '9'; }

std::u32string codePoints(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto [cp, len] = base::decodeUtf8(s, i);
    out += cp < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(cp);
    i += len;
  }
  return out;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// ---- Natural key order ----

// Letters of the common scripts (Latin, Greek, Cyrillic, Armenian, Hebrew, Arabic, kana, CJK,
// Hangul, full-width Latin); everything else sorts as a non-letter.
bool isLetter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
  if (c < 0xC0 || c == 0xD7 || c == 0xF7) return false;
  if (c <= 0x24F) return true;
  if (c >= 0x370 && c <= 0x3FF)
    return c != 0x375 && c != 0x37E && c != 0x384 && c != 0x385 && c != 0x387 && c != 0x3F6;
  if (c >= 0x400 && c <= 0x52F) return c < 0x482 || c > 0x489;
  if (c >= 0x531 && c <= 0x587) return c <= 0x556 || c >= 0x561;
  if (c >= 0x5D0 && c <= 0x5EA) return true;
  if (c >= 0x620 && c <= 0x64A) return true;
  if (c >= 0x1E00 && c <= 0x1FFF) return true;
  if (c >= 0x3041 && c <= 0x30FF) return c != 0x30A0 && c != 0x30FB && (c < 0x3099 || c > 0x309C);
  if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)) return true;
  if (c >= 0xAC00 && c <= 0xD7A3) return true;
  if (c >= 0xF900 && c <= 0xFAFF) return true;
  if ((c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A)) return true;
  return c >= 0x20000 && c <= 0x2FA1F;
}

// Code point by code point; a non-letter before a letter; where digits meet at the first
// difference, the digit runs from there on compare by value (item2 < item10).
bool naturalLess(const std::u32string& a, const std::u32string& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    const bool al = isLetter(a[i]);
    const bool bl = isLetter(b[i]);
    if (al && bl) return a[i] < b[i];
    if (al || bl) return bl;
    uint64_t an = 0;
    uint64_t bn = 0;
    if (a[i] == '0' || b[i] == '0') {
      // Inside a number that already had a non-zero digit, a zero is significant: "10" vs "1"
      // compares as 100 vs 11 would, not as 0 vs 1.
      for (size_t j = i; j-- > 0 && isDigit(a[j]);) {
        if (a[j] != '0') {
          an = bn = 1;
          break;
        }
      }
    }
    size_t ai = i;
    size_t bi = i;
    for (; ai < a.size() && isDigit(a[ai]); ++ai) an = an * 10 + (a[ai] - '0');
    for (; bi < b.size() && isDigit(b[bi]); ++bi) bn = bn * 10 + (b[bi] - '0');
    if (an != bn) return an < bn;
    if (ai != bi) return ai < bi;
    return a[i] < b[i];
  }
  return a.size() < b.size();
}

YamlOut sortedMapping(const ValueMap& map) {
  std::vector<std::pair<std::u32string, const ValueMap::value_type*>> keyed;
  keyed.reserve(map.size());
  for (const auto& entry : map) keyed.emplace_back(codePoints(entry.first), &entry);
  // A stable merge sort never leaves the range whatever the comparison does.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& x, const auto& y) { return naturalLess(x.first, y.first); });
  YamlOut out;
  out.kind = Kind::Mapping;
  for (const auto& [unused, entry] : keyed) {
    out.entries.push_back({entry->first, toYaml(entry->second)});
  }
  return out;
}

// ---- What a plain text would resolve to ----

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
  if (b.starts_with("0b")) return allOf(b.substr(2), "01_");
  if (b.starts_with("0x")) return allOf(b.substr(2), "0123456789abcdefABCDEF_");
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
  for (char c : s) {
    if (c != '_') t += c;
  }
  const std::string_view b = unsigned_(t);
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

// Whether a reader would take the plain form of s for something other than this text.
bool resolvesToNonText(std::string_view s) {
  static constexpr std::array<std::string_view, 29> kWords = {
      "",      "~",  "null", "Null", "NULL", "y",    "Y",    "yes",  "Yes",   "YES",
      "n",     "N",  "no",   "No",   "NO",   "true", "True", "TRUE", "false", "False",
      "FALSE", "on", "On",   "ON",   "off",  "Off",  "OFF",  "<<",   "="};
  if (std::find(kWords.begin(), kWords.end(), s) != kWords.end()) return true;
  const char c = s[0];
  if (!isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return isYaml11Int(s) || isYaml11Float(s) || isLooseNumber(s) || isTimestamp(s);
}

// ---- What the syntax allows ----

bool isBreak(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Characters a YAML stream may carry as they are (tab excluded: it is escaped wherever it
// appears, which no reader misreads).
bool isPrintable(char32_t c) {
  return c == '\n' || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
}

enum class Style { Plain, Single, Double, Literal };

Style chooseStyle(std::string_view text, const std::u32string& cps, bool blockAllowed) {
  bool indicators = text.starts_with("---") || text.starts_with("...");
  bool leadingSpace = false, leadingBreak = false, trailingSpace = false, trailingBreak = false;
  bool breakSpace = false, spaceBreak = false, special = false, lineBreaks = false;
  bool otherBreaks = false, previousSpace = false, previousBreak = false;
  bool precededByBlank = true;
  const size_t n = cps.size();
  for (size_t k = 0; k < n; ++k) {
    const char32_t c = cps[k];
    const char32_t next = k + 1 < n ? cps[k + 1] : U'\0';
    const bool followedByBlank = next == U'\0' || next == ' ' || next == '\t' || isBreak(next);
    if (k == 0) {
      if (std::u32string_view(U"#,[]{}&*!|>'\"%@`").find(c) != std::u32string_view::npos) {
        indicators = true;
      }
      if ((c == '?' || c == ':' || c == '-') && followedByBlank) indicators = true;
    } else {
      if (c == ':' && followedByBlank) indicators = true;
      if (c == '#' && precededByBlank) indicators = true;
    }
    if (!isPrintable(c)) special = true;
    if (c == ' ') {
      if (k == 0) leadingSpace = true;
      if (k + 1 == n) trailingSpace = true;
      if (previousBreak) breakSpace = true;
      previousSpace = true;
      previousBreak = false;
    } else if (isBreak(c)) {
      lineBreaks = true;
      if (c != '\n') otherBreaks = true;
      if (k == 0) leadingBreak = true;
      if (k + 1 == n) trailingBreak = true;
      if (previousSpace) spaceBreak = true;
      previousBreak = true;
      previousSpace = false;
    } else {
      previousSpace = previousBreak = false;
    }
    precededByBlank = c == ' ' || c == '\t' || isBreak(c);
  }
  if (lineBreaks) {
    // A literal block keeps every character only when its lines end in no blank and nothing
    // in it needs an escape.
    const bool literal = blockAllowed && !special && !spaceBreak && !trailingSpace && !otherBreaks;
    return literal ? Style::Literal : Style::Double;
  }
  if (special) return Style::Double;
  if (resolvesToNonText(text)) return Style::Double;
  const bool plain = !indicators && !leadingSpace && !leadingBreak && !trailingSpace &&
                     !trailingBreak && !breakSpace && !spaceBreak;
  if (plain) return Style::Plain;
  return Style::Single;
}

// ---- Emitter ----

constexpr int kFoldWidth = 80;
// Longer keys, or keys with line breaks, are written after "? " on a line of their own.
constexpr size_t kMaxSimpleKey = 128;

class Emitter {
 public:
  explicit Emitter(YamlLayout layout) : fourSpace_(layout == YamlLayout::FourSpace) {}

  std::string run(const YamlOut& root) {
    if (isBlock(root, Kind::Mapping)) {
      mapping(root, 0, false);
    } else if (isBlock(root, Kind::Sequence)) {
      sequence(root, 0, false);
    } else {
      scalar(root, fourSpace_ ? 4 : 2, 0);
      endLine();
    }
    return std::move(out_);
  }

 private:
  static bool isBlock(const YamlOut& n, Kind kind) {
    return n.kind == kind && (kind == Kind::Mapping ? !n.entries.empty() : !n.items.empty());
  }

  // Column of what belongs to a key at keyColumn: a nested mapping, the content of a scalar, and
  // in the four-space layout also the "- " of a list.
  int childColumn(int keyColumn) const {
    return fourSpace_ ? 4 * ((keyColumn + 4) / 4) : keyColumn + 2;
  }
  int listColumn(int keyColumn) const { return fourSpace_ ? childColumn(keyColumn) : keyColumn; }

  void put(std::string_view s) {
    out_ += s;
    for (char c : s) {
      if (c == '\n') {
        column_ = 0;
      } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
        ++column_;
      }
    }
  }
  void put(char32_t c) {
    std::string s;
    appendUtf8(s, c);
    put(s);
  }
  void indent(int column) { put(std::string(static_cast<size_t>(column), ' ')); }
  void endLine() {
    if (column_ != 0) put("\n");
  }
  void foldLine(int column) {
    put("\n");
    indent(column);
  }

  void mapping(const YamlOut& m, int column, bool continuesLine) {
    bool first = true;
    for (const auto& [key, value] : m.entries) {
      if (!(first && continuesLine)) indent(column);
      first = false;
      const std::u32string cps = codePoints(key);
      const bool multiline = std::any_of(cps.begin(), cps.end(), isBreak);
      // Measured as written, each invalid byte as U+FFFD, so that the key read back takes the
      // same form when it is written again.
      if (multiline || base::toValidUtf8(key).size() > kMaxSimpleKey) {
        put("? ");
        text(key, cps, column + 2, column, false);
        endLine();
        indent(column);
      } else {
        text(key, cps, column, column, true);
      }
      put(":");
      mappingValue(value, column);
    }
  }

  void mappingValue(const YamlOut& v, int keyColumn) {
    if (isBlock(v, Kind::Mapping)) {
      endLine();
      mapping(v, childColumn(keyColumn), false);
    } else if (isBlock(v, Kind::Sequence)) {
      endLine();
      sequence(v, listColumn(keyColumn), false);
    } else {
      put(" ");
      scalar(v, childColumn(keyColumn), keyColumn);
      endLine();
    }
  }

  void sequence(const YamlOut& s, int column, bool continuesLine) {
    bool first = true;
    for (const auto& item : s.items) {
      if (!(first && continuesLine)) indent(column);
      first = false;
      put("- ");
      if (isBlock(item, Kind::Mapping)) {
        mapping(item, column + 2, true);
      } else if (isBlock(item, Kind::Sequence)) {
        sequence(item, column + 2, true);
      } else {
        scalar(item, column + 2, column);
        endLine();
      }
    }
  }

  // contentColumn: where continuation lines and block content go; parentColumn: the column of
  // the collection that holds the scalar, from which an indentation indicator counts.
  void scalar(const YamlOut& n, int contentColumn, int parentColumn) {
    switch (n.kind) {
      case Kind::Token:
        put(n.text);
        return;
      case Kind::Mapping:
        put("{}");
        return;
      case Kind::Sequence:
        put("[]");
        return;
      case Kind::Text:
        text(n.text, codePoints(n.text), contentColumn, parentColumn, false);
        return;
    }
  }

  void text(std::string_view raw, const std::u32string& cps, int contentColumn, int parentColumn,
            bool simpleKey) {
    const std::string valid = base::toValidUtf8(raw);
    const bool fold = !fourSpace_ && !simpleKey;
    switch (chooseStyle(valid, cps, !simpleKey)) {
      case Style::Plain:
        return plain(cps, contentColumn, fold);
      case Style::Single:
        return singleQuoted(cps, contentColumn, fold);
      case Style::Double:
        return doubleQuoted(cps, contentColumn, fold);
      case Style::Literal:
        return literal(valid, contentColumn, parentColumn);
    }
  }

  // A line is folded at a single space once it has passed the width, never where two spaces meet,
  // so that a reader joins the lines back with exactly that space.
  bool foldHere(bool fold, bool afterSpace, const std::u32string& cps, size_t k) const {
    return fold && !afterSpace && column_ > kFoldWidth && k != 0 && k + 1 < cps.size() &&
           cps[k + 1] != ' ';
  }

  // Plain and single-quoted text are written alike, folded at single spaces; inside single
  // quotes a quote is doubled.
  void spaced(const std::u32string& cps, int column, bool fold, bool doubleQuotes) {
    bool afterSpace = false;
    for (size_t k = 0; k < cps.size(); ++k) {
      if (cps[k] == ' ') {
        if (foldHere(fold, afterSpace, cps, k)) {
          foldLine(column);
        } else {
          put(" ");
        }
        afterSpace = true;
      } else {
        if (doubleQuotes && cps[k] == '\'') put("'");
        put(cps[k]);
        afterSpace = false;
      }
    }
  }

  void plain(const std::u32string& cps, int column, bool fold) { spaced(cps, column, fold, false); }

  void singleQuoted(const std::u32string& cps, int column, bool fold) {
    put("'");
    spaced(cps, column, fold, true);
    put("'");
  }

  void doubleQuoted(const std::u32string& cps, int column, bool fold) {
    put("\"");
    bool afterSpace = false;
    for (size_t k = 0; k < cps.size(); ++k) {
      const char32_t c = cps[k];
      if (!isPrintable(c) || isBreak(c) || c == '"' || c == '\\') {
        put(escape(c));
        afterSpace = false;
      } else if (c == ' ') {
        // Unlike the other styles a double-quoted line may fold before a second space: the
        // escaped space at the start of the next line keeps it.
        if (fold && !afterSpace && column_ > kFoldWidth && k != 0 && k + 1 < cps.size()) {
          foldLine(column);
          if (cps[k + 1] == ' ') put("\\");
        } else {
          put(" ");
        }
        afterSpace = true;
      } else {
        put(c);
        afterSpace = false;
      }
    }
    put("\"");
  }

  // U+0085 goes out as \x85 rather than \N, which some readers turn into a lone byte.
  static std::string escape(char32_t c) {
    switch (c) {
      case 0x00:
        return "\\0";
      case 0x07:
        return "\\a";
      case 0x08:
        return "\\b";
      case 0x09:
        return "\\t";
      case 0x0A:
        return "\\n";
      case 0x0B:
        return "\\v";
      case 0x0C:
        return "\\f";
      case 0x0D:
        return "\\r";
      case 0x1B:
        return "\\e";
      case 0x22:
        return "\\\"";
      case 0x5C:
        return "\\\\";
      case 0x2028:
        return "\\L";
      case 0x2029:
        return "\\P";
      default:
        break;
    }
    char buf[16];
    if (c <= 0xFF) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
    } else if (c <= 0xFFFF) {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(c));
    }
    return buf;
  }

  void literal(std::string_view s, int column, int parentColumn) {
    put("|");
    // Leading blanks or line breaks would be taken for indentation: state it.
    if (s[0] == ' ' || s[0] == '\n') put(std::to_string(column - parentColumn));
    if (s.back() != '\n') {
      put("-");
    } else if (s.size() == 1 || s[s.size() - 2] == '\n') {
      put("+");
    }
    put("\n");
    bool lineStart = true;
    for (char c : s) {
      if (c == '\n') {
        put("\n");
        lineStart = true;
        continue;
      }
      if (lineStart) indent(column);
      lineStart = false;
      out_ += c;
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column_;
    }
  }

  bool fourSpace_;
  std::string out_;
  int column_ = 0;
};

}  // namespace

YamlOut yamlNull() { return YamlOut{Kind::Token, "null", {}, {}}; }

YamlOut toYaml(const std::string& v) { return YamlOut{Kind::Text, v, {}, {}}; }
YamlOut toYaml(bool v) { return YamlOut{Kind::Token, v ? "true" : "false", {}, {}}; }
YamlOut toYaml(int32_t v) { return YamlOut{Kind::Token, std::to_string(v), {}, {}}; }
YamlOut toYaml(uint32_t v) { return YamlOut{Kind::Token, std::to_string(v), {}, {}}; }
YamlOut toYaml(float v) { return YamlOut{Kind::Token, yamlNumber(v), {}, {}}; }
YamlOut toYaml(double v) { return YamlOut{Kind::Token, yamlNumber(v), {}, {}}; }

YamlOut toYaml(const std::optional<std::string>& v) { return v ? toYaml(*v) : yamlNull(); }

YamlOut toYaml(const Value& v) {
  struct Visitor {
    YamlOut operator()(std::monostate) const { return yamlNull(); }
    YamlOut operator()(bool b) const { return toYaml(b); }
    YamlOut operator()(double d) const { return toYaml(d); }
    YamlOut operator()(const std::string& s) const { return toYaml(s); }
    YamlOut operator()(const Value::List& list) const {
      YamlOut out;
      out.kind = Kind::Sequence;
      for (const auto& item : list) out.items.push_back(toYaml(item));
      return out;
    }
    YamlOut operator()(const ValueMap& map) const { return sortedMapping(map); }
  };
  return std::visit(Visitor{}, v.data);
}

YamlOut toYaml(const std::optional<ValueMap>& v) {
  return v ? sortedMapping(*v) : YamlOut{Kind::Mapping, {}, {}, {}};
}

std::string emitYaml(const YamlOut& root, YamlLayout layout) { return Emitter(layout).run(root); }

}  // namespace orvel::codec::detail
