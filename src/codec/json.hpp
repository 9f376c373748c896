#pragma once
// JSON form of records and free-form values.
//
// Reading: one JSON value with white space around it. Object keys go to the field with the same
// JSON key, failing that to the first field whose key differs only in ASCII letter case; a later
// key overwrites an earlier one; unknown keys are ignored; a missing key or null leaves the field
// empty. A value of the wrong kind fails the read, but the other fields are still filled and the
// first fault is the one reported. Invalid UTF-8 inside strings is read as U+FFFD.
//
// Writing: compact, keys in field order, map keys in byte order, kOmitEmptyJson fields left out
// when empty, absent references and lists as null.
//
// T may be a Record, std::vector<Record>, std::optional<Record> (null: nullopt),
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

namespace orvel::codec {

namespace detail {

struct JsonNode {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's content, or a number exactly as written
  std::vector<JsonNode> items;
  struct Member;  // a two-member struct: libstdc++'s pair refuses an incomplete type under clang
  std::vector<Member> members;  // document order, duplicates kept
};

struct JsonNode::Member {
  std::string key;
  JsonNode value;
};

Result<JsonNode> parseJson(std::string_view text);

// Where a value is going, for the flags and for the messages.
struct JsonTarget {
  std::string_view key;
  unsigned flags = kNoFlags;
};

// Collects the first fault of a read that goes on after it.
class JsonFaults {
 public:
  void wrongKind(const JsonNode& node, const JsonTarget& target, std::string_view wanted);
  void badNumber(const JsonNode& node, const JsonTarget& target, std::string_view wanted,
                 bool outOfRange);
  Status status() const;

 private:
  void add(std::string message);
  std::optional<Error> first_;
};

// Index of the field that a key fills, or keys.size() for none.
size_t matchJsonKey(const std::string_view* keys, size_t count, std::string_view key);

void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t, std::string& out);
void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t, bool& out);
void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t, int32_t& out);
void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t, uint32_t& out);
void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t, float& out);
void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t, double& out);
void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t,
                std::optional<std::string>& out);
void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t, Value& out);
void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t,
                std::optional<ValueMap>& out);
template <Record R>
void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t, R& out);
template <Record R>
void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t, std::optional<R>& out);
template <class T>
void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t, std::vector<T>& out);
template <class T>
void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t,
                std::optional<std::vector<T>>& out);

template <Record R>
void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t, R& out) {
  out = R{};
  if (n.kind == JsonNode::Kind::Null) return;
  if (n.kind != JsonNode::Kind::Object) return f.wrongKind(n, t, "record");
  static const auto keys = jsonKeys<R>();
  for (const auto& [key, value] : n.members) {
    withField<R>(matchJsonKey(keys.data(), keys.size(), key), [&](const auto& field) {
      decodeJson(f, value, JsonTarget{field.json, field.flags}, out.*(field.member));
    });
  }
}

template <Record R>
void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t, std::optional<R>& out) {
  out.reset();
  if (n.kind == JsonNode::Kind::Null) return;
  decodeJson(f, n, t, out.emplace());
}

template <class T>
void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t, std::vector<T>& out) {
  out.clear();
  if (n.kind == JsonNode::Kind::Null) return;
  if (n.kind != JsonNode::Kind::Array) return f.wrongKind(n, t, "list");
  out.resize(n.items.size());
  for (size_t i = 0; i < n.items.size(); ++i) {
    if constexpr (std::is_same_v<T, bool>) {
      bool b = false;
      decodeJson(f, n.items[i], t, b);
      out[i] = b;
    } else {
      decodeJson(f, n.items[i], t, out[i]);
    }
  }
}

template <class T>
void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t,
                std::optional<std::vector<T>>& out) {
  out.reset();
  if (n.kind == JsonNode::Kind::Null) return;
  decodeJson(f, n, t, out.emplace());
}

// Writing appends to out.
void encodeJsonText(std::string& out, std::string_view text);
void encodeJson(std::string& out, const std::string& v, unsigned flags);
void encodeJson(std::string& out, bool v, unsigned flags);
void encodeJson(std::string& out, int32_t v, unsigned flags);
void encodeJson(std::string& out, uint32_t v, unsigned flags);
void encodeJson(std::string& out, float v, unsigned flags);
void encodeJson(std::string& out, double v, unsigned flags);
void encodeJson(std::string& out, const std::optional<std::string>& v, unsigned flags);
void encodeJson(std::string& out, const Value& v, unsigned flags);
void encodeJson(std::string& out, const std::optional<ValueMap>& v, unsigned flags);
template <Record R>
void encodeJson(std::string& out, const R& v, unsigned flags);
template <Record R>
void encodeJson(std::string& out, const std::optional<R>& v, unsigned flags);
template <class T>
void encodeJson(std::string& out, const std::vector<T>& v, unsigned flags);
template <class T>
void encodeJson(std::string& out, const std::optional<std::vector<T>>& v, unsigned flags);

template <Record R>
void encodeJson(std::string& out, const R& v, unsigned /*flags*/) {
  out += '{';
  bool first = true;
  forEachField<R>([&](const auto& field) {
    if (field.json.empty()) return;
    const auto& member = v.*(field.member);
    if ((field.flags & kOmitEmptyJson) && isEmpty(member)) return;
    if (!first) out += ',';
    first = false;
    encodeJsonText(out, field.json);
    out += ':';
    encodeJson(out, member, field.flags);
  });
  out += '}';
}

template <Record R>
void encodeJson(std::string& out, const std::optional<R>& v, unsigned flags) {
  if (!v) {
    out += "null";
  } else {
    encodeJson(out, *v, flags);
  }
}

template <class T>
void encodeJson(std::string& out, const std::vector<T>& v, unsigned flags) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    if constexpr (std::is_same_v<T, bool>) {
      encodeJson(out, static_cast<bool>(v[i]), flags);
    } else {
      encodeJson(out, v[i], flags);
    }
  }
  out += ']';
}

template <class T>
void encodeJson(std::string& out, const std::optional<std::vector<T>>& v, unsigned flags) {
  if (!v) {
    out += "null";
  } else {
    encodeJson(out, *v, flags);
  }
}

}  // namespace detail

template <class T>
Status readJson(std::string_view text, T& out) {
  out = T{};
  auto tree = detail::parseJson(text);
  if (!tree) return tree.error();
  detail::JsonFaults faults;
  detail::decodeJson(faults, *tree, detail::JsonTarget{}, out);
  return faults.status();
}

template <class T>
std::string writeJson(const T& value) {
  std::string out;
  detail::encodeJson(out, value, kNoFlags);
  return out;
}

}  // namespace orvel::codec
