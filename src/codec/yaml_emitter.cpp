// The YAML emitter: writes a document in one of the two layouts, from a tree of free-form values or
// piece by piece from the records (yaml_write.hpp), each text in the first style that reads back
// unchanged (yaml_style.hpp).

#include "codec/yaml_emitter.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/text.hpp"
#include "codec/key_order.hpp"
#include "codec/number.hpp"
#include "codec/yaml_style.hpp"

namespace orvel::codec::detail {

namespace {

using OutKind = YamlOut::Kind;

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

constexpr int kFoldWidth = 80;
// Longer keys, or keys with line breaks, are written after "? " on a line of their own.
constexpr size_t kMaxSimpleKey = 128;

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
  // The column counts characters since the last line feed; a UTF-8 continuation byte is no
  // character of its own.
  const size_t lineFeed = s.rfind('\n');
  if (lineFeed != std::string_view::npos) {
    column_ = 0;
    s.remove_prefix(lineFeed + 1);
  }
  int characters = 0;
  for (char c : s) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  column_ += characters;
}

void YamlEmitter::put(char32_t c) {
  std::string s;
  base::appendUtf8(s, c);
  put(s);
}

void YamlEmitter::indent(int column) {
  out_.append(static_cast<size_t>(column), ' ');
  column_ += column;
}

void YamlEmitter::endLine() {
  if (column_ != 0) newLine();
}

void YamlEmitter::foldLine(int column) {
  newLine();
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
    putAscii("? ");
    text(column + 2, column, false);
    endLine();
    indent(column);
  } else {
    text(column, column, true);
  }
  putAscii(":");
}

void YamlEmitter::fieldKey(std::string_view key, int column, bool continuesLine) {
  const int lineColumn = continuesLine ? -1 : column;
  PlainKey& known = plainKeys_[plainKeySlot(key, lineColumn)];
  if (known.key.data() == key.data() && known.key.size() == key.size() &&
      known.column == lineColumn) {
    putAscii(known.written);
    return;
  }
  const bool simple =
      key.size() <= kMaxSimpleKey && std::all_of(key.begin(), key.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0x80) == 0 && c != '\r' && c != '\n';
      });
  if (!simple) return this->key(key, column, continuesLine);
  const size_t start = out_.size();
  if (!continuesLine) indent(column);
  decode(key);
  const bool plain = text(column, column, true);
  putAscii(":");
  if (plain && known.key.data() == nullptr) {
    known = PlainKey{key, lineColumn, out_.substr(start)};
  }
}

void YamlEmitter::item(int column, bool continuesLine) {
  if (!continuesLine) indent(column);
  putAscii("- ");
}

void YamlEmitter::tokenValue(std::string_view token) { valueLine(token); }

void YamlEmitter::textValue(std::string_view raw, int keyColumn) {
  decode(raw);
  // Plain ASCII is written as it is unless long lines are folded, which only the two-space
  // layout does.
  if (fourSpace_ && style_ == Style::Plain) return valueLine(raw);
  putAscii(" ");
  text(childColumn(keyColumn), keyColumn, false);
  endLine();
}

// Most lines of a record end with a value: the space before it, the value and the line feed go
// out in one append rather than three.
void YamlEmitter::valueLine(std::string_view ascii) {
  const size_t at = out_.size();
  out_.resize(at + ascii.size() + 2);
  char* p = out_.data() + at;
  p[0] = ' ';
  if (ascii.size() <= 64) {
    base::bytes::copyShort(p + 1, ascii.data(), ascii.size());
  } else {
    std::memcpy(p + 1, ascii.data(), ascii.size());
  }
  p[ascii.size() + 1] = '\n';
  column_ = 0;
}

void YamlEmitter::treeValue(const YamlOut& value, int keyColumn) { mappingValue(value, keyColumn); }

void YamlEmitter::tokenItem(std::string_view token) {
  putAscii(token);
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
    putAscii(" ");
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
      putAscii("{}");
      return;
    case OutKind::Sequence:
      putAscii("[]");
      return;
    case OutKind::Text:
      decode(n.text);
      text(contentColumn, parentColumn, false);
      return;
  }
}

void YamlEmitter::decode(std::string_view raw) {
  style_ = printableAsciiStyle(raw);
  ascii_ = style_ || base::isAscii(raw);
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
  const Style style = style_   ? *style_
                      : ascii_ ? chooseStyle(valid_, valid_, !simpleKey)
                               : chooseStyle(valid_, cps_, !simpleKey);
  if (style_ && style == Style::Double && !fold) {
    // Printable ASCII on one line that would read back as something else ("007", "yes", a
    // time): only quotes and backslashes need escapes, and the code points are not needed.
    putAscii("\"");
    std::string_view rest = valid_;
    for (size_t at; (at = rest.find_first_of("\"\\")) != std::string_view::npos;) {
      putAscii(rest.substr(0, at));
      putAscii(rest[at] == '"' ? "\\\"" : "\\\\");
      rest.remove_prefix(at + 1);
    }
    putAscii(rest);
    putAscii("\"");
    return false;
  }
  if (fold || style == Style::Double) codePoints();
  switch (style) {
    case Style::Plain:
      spaced(contentColumn, fold, false);
      break;
    case Style::Single:
      putAscii("'");
      spaced(contentColumn, fold, true);
      putAscii("'");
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
      putAscii("'");
      rest.remove_prefix(quote + 1);
    }
    // Plain and single-quoted texts hold no line break.
    return ascii_ ? putAscii(rest) : put(rest);
  }
  bool afterSpace = false;
  for (size_t k = 0; k < cps_.size(); ++k) {
    if (cps_[k] == ' ') {
      if (foldHere(fold, afterSpace, k)) {
        foldLine(column);
      } else {
        putAscii(" ");
      }
      afterSpace = true;
    } else {
      if (singleQuotes && cps_[k] == '\'') putAscii("'");
      put(cps_[k]);
      afterSpace = false;
    }
  }
}

void YamlEmitter::doubleQuoted(int column, bool fold) {
  putAscii("\"");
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
    putAscii("\"");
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
        if (cps_[k + 1] == ' ') putAscii("\\");
      } else {
        putAscii(" ");
      }
      afterSpace = true;
    } else {
      put(c);
      afterSpace = false;
    }
  }
  putAscii("\"");
}

void YamlEmitter::literal(int column, int parentColumn) {
  const std::string_view s = valid_;
  putAscii("|");
  // Leading blanks or line breaks would be taken for indentation: state it.
  if (s[0] == ' ' || s[0] == '\n') put(std::to_string(column - parentColumn));
  if (s.back() != '\n') {
    putAscii("-");
  } else if (s.size() == 1 || s[s.size() - 2] == '\n') {
    putAscii("+");
  }
  newLine();
  bool lineStart = true;
  for (char c : s) {
    if (c == '\n') {
      newLine();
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
