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
// when empty, absent references and lists as null. In text, control characters (C0, DEL and C1),
// <, >, &, U+2028 and U+2029 are written as \u escapes (\n, \r and \t as such), invalid UTF-8
// as \ufffd.
//
// T may be a Record, std::vector<Record>, std::optional<Record> (null: nullopt),
// std::optional<std::vector<Record>> or codec::Value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// One scalar as the parser delivers it, or only the kind of a container: what the decoding of a
// scalar field looks at.
struct JsonToken {
  JsonNode::Kind kind = JsonNode::Kind::Null;
  bool boolean = false;
  std::string_view text;  // a string's content, or a number exactly as written

  static JsonToken of(const JsonNode& n) { return JsonToken{n.kind, n.boolean, n.text}; }
};

// The parser's message for a syntax error, without its exception tag and without the excerpt of
// the text, which may quote part of a secret.
std::string parseErrorMessage(std::string message);

// Deep enough for any record; keeps a hostile document from exhausting the stack when the tree is
// decoded or destroyed.
inline constexpr size_t kMaxJsonDepth = 512;
std::string nestingMessage();

// Where a value is going, for the flags and for the messages.
struct JsonTarget {
  std::string_view key;
  unsigned flags = kNoFlags;
};

// Collects the first fault of a read that goes on after it.
class JsonFaults {
 public:
  void wrongKind(JsonNode::Kind kind, const JsonTarget& target, std::string_view wanted);
  void wrongKind(const JsonNode& node, const JsonTarget& target, std::string_view wanted) {
    wrongKind(node.kind, target, wanted);
  }
  void badNumber(std::string_view text, const JsonTarget& target, std::string_view wanted,
                 bool outOfRange);
  bool failed() const { return first_.has_value(); }
  Status status() const;

 private:
  void add(std::string message);
  std::optional<Error> first_;
};

// Index of the field that a key fills, or keys.size() for none.
size_t matchJsonKey(const std::string_view* keys, size_t count, std::string_view key);
// Keys are a few bytes: compared in line, where operator== calls memcmp.
inline bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

// The scalar fields read from a token; given the kind of a container they report it.
void decodeJson(JsonFaults& f, const JsonToken& n, const JsonTarget& t, std::string& out);
void decodeJson(JsonFaults& f, const JsonToken& n, const JsonTarget& t, bool& out);
void decodeJson(JsonFaults& f, const JsonToken& n, const JsonTarget& t, int32_t& out);
void decodeJson(JsonFaults& f, const JsonToken& n, const JsonTarget& t, uint32_t& out);
void decodeJson(JsonFaults& f, const JsonToken& n, const JsonTarget& t, float& out);
void decodeJson(JsonFaults& f, const JsonToken& n, const JsonTarget& t, double& out);
void decodeJson(JsonFaults& f, const JsonToken& n, const JsonTarget& t,
                std::optional<std::string>& out);

template <class Scalar>
requires(std::is_arithmetic_v<Scalar> || std::is_same_v<Scalar, std::string> ||
         std::is_same_v<Scalar, std::optional<std::string>>) void decodeJson(JsonFaults& f,
                                                                             const JsonNode& n,
                                                                             const JsonTarget& t,
                                                                             Scalar& out) {
  decodeJson(f, JsonToken::of(n), t, out);
}
void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t, Value& out);
void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t,
                std::optional<ValueMap>& out);
// Lists of booleans, which the reader collects whole (std::vector<bool> has no element to point
// at).
void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t, std::vector<bool>& out);
void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t,
                std::optional<std::vector<bool>>& out);

// Writing appends to out.
// lead and trail (unless 0) go before and after the quoted text: a comma, a colon, a bracket.
void encodeJsonText(std::string& out, std::string_view text, char lead = 0, char trail = 0);
void encodeJsonTexts(std::string& out, const std::vector<std::string>& texts);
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
    if constexpr (IsOptional<std::remove_cvref_t<decltype(member)>>::value) {
      if ((field.flags & kOmitAbsentJson) && !member) return;
    }
    encodeJsonText(out, field.json, first ? '\0' : ',', ':');
    first = false;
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
  if constexpr (std::is_same_v<T, std::string>) {
    encodeJsonTexts(out, v);
    return;
  }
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
std::string writeJson(const T& value) {
  std::string out;
  detail::encodeJson(out, value, kNoFlags);
  return out;
}

// A list written item by item, appending to a text that its owner may empty between calls: the
// same bytes as writeJson of the whole list held in a std::optional.
template <class T>
class JsonListWriter {
 public:
  explicit JsonListWriter(std::string& out) : out_(out) {}

  void item(const T& value) {
    out_ += count_ == 0 ? '[' : ',';
    detail::encodeJson(out_, value, kNoFlags);
    ++count_;
  }
  // After the last item; present is false for an absent list, which is written as null.
  void finish(bool present) {
    if (!present) {
      out_ += "null";
    } else {
      out_ += count_ == 0 ? "[]" : "]";
    }
  }

 private:
  std::string& out_;
  size_t count_ = 0;
};

}  // namespace orvel::codec

// Whole texts are read by the streamed reader, fed the text as a single piece.
#include "codec/json_stream.hpp"
