#pragma once
// YAML form of records and free-form values.
//
// Writing: one block-style document without markers, ending in a line break; keys in field order,
// kOmitEmptyYaml fields left out when empty; absent references and null values as null, absent
// or empty lists as [], absent or empty maps as {}; map keys in natural order (item2 before
// item10). Text is plain where a YAML 1.1 reader reads it back unchanged, otherwise quoted or a
// literal block; numbers in their shortest form that reads back to the same value.
//   TwoSpace: nested mappings two columns deeper, the items of a list under a key at the key's
//             own column, long text folded at spaces past column 80 (agent files).
//   FourSpace: nested levels at the next multiple of four columns, list item content two columns
//              after its "- ", no folding (system store, map description, schedules).
//
// Reading: the first document; keys matched exactly, unknown keys ignored, a key written twice in
// one mapping refused; a missing key or an empty or null value leaves the field empty; any scalar
// reads into a text field as written, invalid UTF-8 as U+FFFD; numbers with or without fraction or
// exponent. A value that does not fit its field fails the read (the first such fault is reported).
// What aliases and anchors copy is bounded (100,000 nodes, 16 MiB of text).
//
// T may be a Record, std::vector<Record>, std::optional<Record>,
// std::optional<std::vector<Record>> or codec::Value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "codec/fields.hpp"
#include "codec/schema.hpp"
#include "codec/value.hpp"
#include "codec/yaml_write.hpp"

namespace orvel::codec {

namespace detail {

// A document as read.
struct YamlNode {
  enum class Kind { Null, Scalar, Sequence, Mapping };
  struct Entry;  // see YamlOut::Entry
  Kind kind = Kind::Null;
  std::string text;    // a scalar's text
  bool plain = false;  // a plain scalar, which may stand for a number or a boolean
  int line = 0;        // 1-based
  std::vector<YamlNode> items;
  std::vector<Entry> entries;  // keys are unique
};

struct YamlNode::Entry {
  std::string key;
  YamlNode value;
};

// The first document of the text; an empty text or one without a document gives a null node.
Result<YamlNode> parseYaml(std::string_view text);

struct YamlTarget {
  std::string_view key;
};

class YamlFaults {
 public:
  void wrongKind(const YamlNode& node, const YamlTarget& target, std::string_view wanted);
  Status status() const;

 private:
  std::optional<Error> first_;
};

size_t matchYamlKey(const std::string_view* keys, size_t count, std::string_view key);

void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t, std::string& out);
void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t, bool& out);
void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t, int32_t& out);
void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t, uint32_t& out);
void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t, float& out);
void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t, double& out);
void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t,
                std::optional<std::string>& out);
void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t, Value& out);
void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t,
                std::optional<ValueMap>& out);
template <Record R>
void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t, R& out);
template <Record R>
void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t, std::optional<R>& out);
template <class T>
void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t, std::vector<T>& out);
template <class T>
void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t,
                std::optional<std::vector<T>>& out);

template <Record R>
void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t, R& out) {
  out = R{};
  if (n.kind == YamlNode::Kind::Null) return;
  if (n.kind != YamlNode::Kind::Mapping) return f.wrongKind(n, t, "record");
  static const auto keys = yamlKeys<R>();
  for (const auto& [key, value] : n.entries) {
    withField<R>(matchYamlKey(keys.data(), keys.size(), key), [&](const auto& field) {
      decodeYaml(f, value, YamlTarget{field.yaml}, out.*(field.member));
    });
  }
}

template <Record R>
void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t, std::optional<R>& out) {
  out.reset();
  if (n.kind == YamlNode::Kind::Null) return;
  decodeYaml(f, n, t, out.emplace());
}

template <class T>
void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t, std::vector<T>& out) {
  out.clear();
  if (n.kind == YamlNode::Kind::Null) return;
  if (n.kind != YamlNode::Kind::Sequence) return f.wrongKind(n, t, "list");
  out.resize(n.items.size());
  for (size_t i = 0; i < n.items.size(); ++i) {
    if constexpr (std::is_same_v<T, bool>) {
      bool b = false;
      decodeYaml(f, n.items[i], t, b);
      out[i] = b;
    } else {
      decodeYaml(f, n.items[i], t, out[i]);
    }
  }
}

template <class T>
void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t,
                std::optional<std::vector<T>>& out) {
  out.reset();
  if (n.kind == YamlNode::Kind::Null) return;
  decodeYaml(f, n, t, out.emplace());
}

}  // namespace detail

template <class T>
Status readYaml(std::string_view text, T& out) {
  out = T{};
  auto tree = detail::parseYaml(text);
  if (!tree) return tree.error();
  detail::YamlFaults faults;
  detail::decodeYaml(faults, *tree, detail::YamlTarget{}, out);
  return faults.status();
}

}  // namespace orvel::codec
