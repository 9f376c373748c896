#pragma once
// The YAML emitter of both entry points (yaml_write.hpp): whole documents of free-form values as a
// tree, records piece by piece as they are walked.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/value.hpp"
#include "codec/yaml_style.hpp"

namespace orvel::codec {

enum class YamlLayout { TwoSpace, FourSpace };

namespace detail {

// A document to be written.
struct YamlOut {
  enum class Kind { Token, Text, Sequence, Mapping };
  // A two-member struct rather than std::pair: libstdc++'s pair refuses an incomplete member
  // type under clang.
  struct Entry;
  Kind kind = Kind::Token;
  std::string text;  // Token: written as it is (null, a number, a boolean); Text: quoted as needed
  std::vector<YamlOut> items;
  std::vector<Entry> entries;
};

struct YamlOut::Entry {
  std::string key;
  YamlOut value;
};

std::string emitYaml(const YamlOut& root, YamlLayout layout);

// Writes YAML in one of the layouts, appending to a text that its owner may empty between
// calls. emitYaml writes a whole document from a tree; the record writer (yaml_write.hpp) puts the
// same pieces together straight from the records.
class YamlEmitter {
 public:
  YamlEmitter(YamlLayout layout, std::string& out);

  void document(const YamlOut& root);

  // Column of what belongs to a key at keyColumn: a nested mapping, the content of a scalar, and
  // in the four-space layout also the "- " of a list.
  int childColumn(int keyColumn) const {
    return fourSpace_ ? 4 * ((keyColumn + 4) / 4) : keyColumn + 2;
  }
  int listColumn(int keyColumn) const { return fourSpace_ ? childColumn(keyColumn) : keyColumn; }

  // Indentation (unless the line already holds the "- " of a list), the key and ":".
  void key(std::string_view key, int column, bool continuesLine);
  // The same for a key that stays in memory as long as the program (a field table's): the form
  // of such a key is worked out once.
  void fieldKey(std::string_view key, int column, bool continuesLine);
  // Indentation (unless continuing a line) and "- ".
  void item(int column, bool continuesLine);
  void endLine();
  // After a key: a scalar on the same line. A token is ASCII on one line: a number, a boolean,
  // null or an empty collection.
  void tokenValue(std::string_view token);
  void textValue(std::string_view text, int keyColumn);
  // After a key: a value of any kind.
  void treeValue(const YamlOut& value, int keyColumn);
  // After "- ": a scalar, or a value of any kind.
  void tokenItem(std::string_view token);
  void textItem(std::string_view text, int column);
  void treeItem(const YamlOut& item, int column);
  // A document that is only a scalar.
  void tokenDocument(std::string_view token);

 private:
  static bool isBlock(const YamlOut& n, YamlOut::Kind kind);
  void put(std::string_view s);
  void put(char32_t c);
  // Text known to be ASCII without a line feed, where every byte is a column.
  void putAscii(std::string_view s) {
    out_ += s;
    column_ += static_cast<int>(s.size());
  }
  // " ", text known to be ASCII without a line feed, and a line feed.
  void valueLine(std::string_view ascii);
  void newLine() {
    out_ += '\n';
    column_ = 0;
  }
  void indent(int column);
  void foldLine(int column);
  void mapping(const YamlOut& m, int column, bool continuesLine);
  void mappingValue(const YamlOut& v, int keyColumn);
  void sequence(const YamlOut& s, int column, bool continuesLine);
  void sequenceItem(const YamlOut& item, int column);
  void scalar(const YamlOut& n, int contentColumn, int parentColumn);
  // Reads a text into valid_, and into cps_ unless it is ASCII.
  void decode(std::string_view raw);
  // The code points of the text last decoded.
  const std::u32string& codePoints();
  // Writes the text last decoded; true when it was written plain.
  bool text(int contentColumn, int parentColumn, bool simpleKey);
  bool foldHere(bool fold, bool afterSpace, size_t k) const;
  void spaced(int column, bool fold, bool doubleQuotes);
  void doubleQuoted(int column, bool fold);
  void literal(int column, int parentColumn);

  bool fourSpace_;
  std::string& out_;
  int column_ = 0;
  bool ascii_ = false;          // the text being written is ASCII; cps_ is filled on demand
  std::optional<Style> style_;  // its style, when known from the light pass
  std::u32string cps_;          // the code points of the text being written
  std::string_view valid_;      // the same text as valid UTF-8
  std::string repaired_;        // holds valid_ when the text was not valid UTF-8
  // Field keys known to be written plain, by their address and column (-1: after "- "), as
  // written there with their indentation and ":". A key's slot is picked by its address and
  // column, and a key that finds its slot taken is worked out again each time.
  struct PlainKey {
    std::string_view key;
    int column = 0;
    std::string written;
  };
  static constexpr size_t kPlainKeySlots = 128;
  static size_t plainKeySlot(std::string_view key, int column) {
    return ((reinterpret_cast<uintptr_t>(key.data()) >> 3) +
            31 * static_cast<uintptr_t>(column + 1)) %
           kPlainKeySlots;
  }
  std::array<PlainKey, kPlainKeySlots> plainKeys_{};
};

YamlOut toYaml(const std::string& v);
YamlOut toYaml(bool v);
YamlOut toYaml(int32_t v);
YamlOut toYaml(uint32_t v);
YamlOut toYaml(float v);
YamlOut toYaml(double v);
YamlOut toYaml(const std::optional<std::string>& v);
YamlOut toYaml(const Value& v);
YamlOut toYaml(const std::optional<ValueMap>& v);
YamlOut yamlNull();

}  // namespace detail
}  // namespace orvel::codec
