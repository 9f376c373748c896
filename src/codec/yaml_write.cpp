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

using OutKind = YamlOut::Kind;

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
  out.kind = OutKind::Mapping;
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

// The code points of a text: decoded, or the bytes of an ASCII text.
char32_t at(const std::u32string& cps, size_t k) { return cps[k]; }
char32_t at(std::string_view ascii, size_t k) { return static_cast<unsigned char>(ascii[k]); }

template <class CodePoints>
Style chooseStyle(std::string_view text, const CodePoints& cps, bool blockAllowed) {
  bool indicators = text.starts_with("---") || text.starts_with("...");
  bool leadingSpace = false, leadingBreak = false, trailingSpace = false, trailingBreak = false;
  bool breakSpace = false, spaceBreak = false, special = false, lineBreaks = false;
  bool otherBreaks = false, previousSpace = false, previousBreak = false;
  bool precededByBlank = true;
  const size_t n = cps.size();
  for (size_t k = 0; k < n; ++k) {
    const char32_t c = at(cps, k);
    const char32_t next = k + 1 < n ? at(cps, k + 1) : U'\0';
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

// U+0085 goes out as \x85 rather than \N, which some readers turn into a lone byte.
std::string escape(char32_t c) {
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

bool needsEscape(char32_t c) { return !isPrintable(c) || isBreak(c) || c == '"' || c == '\\'; }

}  // namespace

YamlOut yamlNull() { return YamlOut{OutKind::Token, "null", {}, {}}; }

YamlOut toYaml(const std::string& v) { return YamlOut{OutKind::Text, v, {}, {}}; }
YamlOut toYaml(bool v) { return YamlOut{OutKind::Token, v ? "true" : "false", {}, {}}; }
YamlOut toYaml(int32_t v) { return YamlOut{OutKind::Token, std::to_string(v), {}, {}}; }
YamlOut toYaml(uint32_t v) { return YamlOut{OutKind::Token, std::to_string(v), {}, {}}; }
YamlOut toYaml(float v) { return YamlOut{OutKind::Token, yamlNumber(v), {}, {}}; }
YamlOut toYaml(double v) { return YamlOut{OutKind::Token, yamlNumber(v), {}, {}}; }

YamlOut toYaml(const std::optional<std::string>& v) { return v ? toYaml(*v) : yamlNull(); }

YamlOut toYaml(const Value& v) {
  struct Visitor {
    YamlOut operator()(std::monostate) const { return yamlNull(); }
    YamlOut operator()(bool b) const { return toYaml(b); }
    YamlOut operator()(double d) const { return toYaml(d); }
    YamlOut operator()(const std::string& s) const { return toYaml(s); }
    YamlOut operator()(const Value::List& list) const {
      YamlOut out;
      out.kind = OutKind::Sequence;
      for (const auto& item : list) out.items.push_back(toYaml(item));
      return out;
    }
    YamlOut operator()(const ValueMap& map) const { return sortedMapping(map); }
  };
  return std::visit(Visitor{}, v.data);
}

YamlOut toYaml(const std::optional<ValueMap>& v) {
  return v ? sortedMapping(*v) : YamlOut{OutKind::Mapping, {}, {}, {}};
}

std::string emitYaml(const YamlOut& root, YamlLayout layout) {
  std::string out;
  YamlEmitter(layout, out).document(root);
  return out;
}

YamlEmitter::YamlEmitter(YamlLayout layout, std::string& out)
    : fourSpace_(layout == YamlLayout::FourSpace), out_(out) {}

void YamlEmitter::document(const YamlOut& root) {
  if (isBlock(root, OutKind::Mapping)) {
    mapping(root, 0, false);
  } else if (isBlock(root, OutKind::Sequence)) {
    sequence(root, 0, false);
  } else {
    scalar(root, fourSpace_ ? 4 : 2, 0);
    endLine();
  }
}

bool YamlEmitter::isBlock(const YamlOut& n, OutKind kind) {
  return n.kind == kind && (kind == OutKind::Mapping ? !n.entries.empty() : !n.items.empty());
}

void YamlEmitter::put(std::string_view s) {
  out_ += s;
  for (char c : s) {
    if (c == '\n') {
      column_ = 0;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++column_;
    }
  }
}

void YamlEmitter::put(char32_t c) {
  std::string s;
  appendUtf8(s, c);
  put(s);
}

void YamlEmitter::indent(int column) {
  out_.append(static_cast<size_t>(column), ' ');
  column_ += column;
}

void YamlEmitter::endLine() {
  if (column_ != 0) put("\n");
}

void YamlEmitter::foldLine(int column) {
  put("\n");
  indent(column);
}

void YamlEmitter::key(std::string_view key, int column, bool continuesLine) {
  if (!continuesLine) indent(column);
  decode(key);
  const bool multiline = ascii_ ? key.find_first_of("\r\n") != std::string_view::npos
                                : std::any_of(cps_.begin(), cps_.end(), isBreak);
  // Measured as written, each invalid byte as U+FFFD, so that the key read back takes the same
  // form when it is written again.
  const size_t written = ascii_ ? key.size() : base::toValidUtf8(key).size();
  if (multiline || written > kMaxSimpleKey) {
    put("? ");
    text(column + 2, column, false);
    endLine();
    indent(column);
  } else {
    text(column, column, true);
  }
  put(":");
}

void YamlEmitter::fieldKey(std::string_view key, int column, bool continuesLine) {
  for (const std::string_view& known : plainKeys_) {
    if (known.data() == key.data() && known.size() == key.size()) {
      if (!continuesLine) indent(column);
      put(key);
      put(":");
      return;
    }
  }
  const bool simple =
      key.size() <= kMaxSimpleKey && std::all_of(key.begin(), key.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0x80) == 0 && c != '\r' && c != '\n';
      });
  if (!simple) return this->key(key, column, continuesLine);
  if (!continuesLine) indent(column);
  decode(key);
  if (text(column, column, true) && plainKeys_.size() < kMaxPlainKeys) plainKeys_.push_back(key);
  put(":");
}

void YamlEmitter::item(int column, bool continuesLine) {
  if (!continuesLine) indent(column);
  put("- ");
}

void YamlEmitter::tokenValue(std::string_view token) {
  put(" ");
  put(token);
  endLine();
}

void YamlEmitter::textValue(std::string_view raw, int keyColumn) {
  put(" ");
  decode(raw);
  text(childColumn(keyColumn), keyColumn, false);
  endLine();
}

void YamlEmitter::treeValue(const YamlOut& value, int keyColumn) { mappingValue(value, keyColumn); }

void YamlEmitter::tokenItem(std::string_view token) {
  put(token);
  endLine();
}

void YamlEmitter::textItem(std::string_view raw, int column) {
  decode(raw);
  text(column + 2, column, false);
  endLine();
}

void YamlEmitter::treeItem(const YamlOut& item, int column) { sequenceItem(item, column); }

void YamlEmitter::tokenDocument(std::string_view token) {
  put(token);
  endLine();
}

void YamlEmitter::mapping(const YamlOut& m, int column, bool continuesLine) {
  bool first = true;
  for (const auto& [name, value] : m.entries) {
    key(name, column, first && continuesLine);
    first = false;
    mappingValue(value, column);
  }
}

void YamlEmitter::mappingValue(const YamlOut& v, int keyColumn) {
  if (isBlock(v, OutKind::Mapping)) {
    endLine();
    mapping(v, childColumn(keyColumn), false);
  } else if (isBlock(v, OutKind::Sequence)) {
    endLine();
    sequence(v, listColumn(keyColumn), false);
  } else {
    put(" ");
    scalar(v, childColumn(keyColumn), keyColumn);
    endLine();
  }
}

void YamlEmitter::sequence(const YamlOut& s, int column, bool continuesLine) {
  bool first = true;
  for (const auto& entry : s.items) {
    item(column, first && continuesLine);
    first = false;
    sequenceItem(entry, column);
  }
}

void YamlEmitter::sequenceItem(const YamlOut& entry, int column) {
  if (isBlock(entry, OutKind::Mapping)) {
    mapping(entry, column + 2, true);
  } else if (isBlock(entry, OutKind::Sequence)) {
    sequence(entry, column + 2, true);
  } else {
    scalar(entry, column + 2, column);
    endLine();
  }
}

// contentColumn: where continuation lines and block content go; parentColumn: the column of the
// collection that holds the scalar, from which an indentation indicator counts.
void YamlEmitter::scalar(const YamlOut& n, int contentColumn, int parentColumn) {
  switch (n.kind) {
    case OutKind::Token:
      put(n.text);
      return;
    case OutKind::Mapping:
      put("{}");
      return;
    case OutKind::Sequence:
      put("[]");
      return;
    case OutKind::Text:
      decode(n.text);
      text(contentColumn, parentColumn, false);
      return;
  }
}

void YamlEmitter::decode(std::string_view raw) {
  ascii_ = std::all_of(raw.begin(), raw.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
  if (ascii_) {
    valid_ = raw;
    return;
  }
  cps_.clear();
  bool valid = true;
  for (size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c < 0x80) {
      cps_ += static_cast<char32_t>(c);
      ++i;
      continue;
    }
    const auto [cp, len] = base::decodeUtf8(raw, i);
    if (cp < 0) valid = false;
    cps_ += cp < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(cp);
    i += len;
  }
  if (valid) {
    valid_ = raw;
  } else {
    repaired_ = base::toValidUtf8(raw);
    valid_ = repaired_;
  }
}

const std::u32string& YamlEmitter::codePoints() {
  if (ascii_) {
    cps_.assign(valid_.begin(), valid_.end());
    ascii_ = false;
  }
  return cps_;
}

bool YamlEmitter::text(int contentColumn, int parentColumn, bool simpleKey) {
  const bool fold = !fourSpace_ && !simpleKey;
  const Style style =
      ascii_ ? chooseStyle(valid_, valid_, !simpleKey) : chooseStyle(valid_, cps_, !simpleKey);
  if (fold || style == Style::Double) codePoints();
  switch (style) {
    case Style::Plain:
      spaced(contentColumn, fold, false);
      break;
    case Style::Single:
      put("'");
      spaced(contentColumn, fold, true);
      put("'");
      break;
    case Style::Double:
      doubleQuoted(contentColumn, fold);
      break;
    case Style::Literal:
      literal(contentColumn, parentColumn);
      break;
  }
  return style == Style::Plain;
}

// A line is folded at a single space once it has passed the width, never where two spaces meet,
// so that a reader joins the lines back with exactly that space.
bool YamlEmitter::foldHere(bool fold, bool afterSpace, size_t k) const {
  return fold && !afterSpace && column_ > kFoldWidth && k != 0 && k + 1 < cps_.size() &&
         cps_[k + 1] != ' ';
}

// Plain and single-quoted text are written alike, folded at single spaces; inside single quotes
// a quote is doubled.
void YamlEmitter::spaced(int column, bool fold, bool singleQuotes) {
  if (!fold) {
    // Without folding the text goes out as it is, quotes doubled.
    std::string_view rest = valid_;
    for (size_t quote; singleQuotes && (quote = rest.find('\'')) != std::string_view::npos;) {
      put(rest.substr(0, quote + 1));
      put("'");
      rest.remove_prefix(quote + 1);
    }
    return put(rest);
  }
  bool afterSpace = false;
  for (size_t k = 0; k < cps_.size(); ++k) {
    if (cps_[k] == ' ') {
      if (foldHere(fold, afterSpace, k)) {
        foldLine(column);
      } else {
        put(" ");
      }
      afterSpace = true;
    } else {
      if (singleQuotes && cps_[k] == '\'') put("'");
      put(cps_[k]);
      afterSpace = false;
    }
  }
}

void YamlEmitter::doubleQuoted(int column, bool fold) {
  put("\"");
  if (!fold) {
    // Runs of characters that need no escape go out as they are.
    size_t run = 0;
    size_t i = 0;
    for (char32_t c : cps_) {
      const size_t len = base::decodeUtf8(valid_, i).second;
      if (needsEscape(c)) {
        put(valid_.substr(run, i - run));
        put(escape(c));
        run = i + len;
      }
      i += len;
    }
    put(valid_.substr(run));
    put("\"");
    return;
  }
  bool afterSpace = false;
  for (size_t k = 0; k < cps_.size(); ++k) {
    const char32_t c = cps_[k];
    if (needsEscape(c)) {
      put(escape(c));
      afterSpace = false;
    } else if (c == ' ') {
      // Unlike the other styles a double-quoted line may fold before a second space: the escaped
      // space at the start of the next line keeps it.
      if (fold && !afterSpace && column_ > kFoldWidth && k != 0 && k + 1 < cps_.size()) {
        foldLine(column);
        if (cps_[k + 1] == ' ') put("\\");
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

void YamlEmitter::literal(int column, int parentColumn) {
  const std::string_view s = valid_;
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

}  // namespace orvel::codec::detail
