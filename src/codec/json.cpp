/*
 * Turns parsed JSON tokens and trees into field values and appends values as JSON text. The scalar
 * decoders first reset their target, so null or a fault leaves it empty, and then check the kind;
 * numbers pass through numberText, free-form values and maps through the recursive toValue. Faults
 * go into the one JsonFaults handed along rather than being returned, so decoding continues and
 * the caller learns of them from that object afterwards. Encoders append to the string they are
 * given.
 */
#include "codec/json.hpp"

#include <charconv>
#include <cmath>

#include "base/text.hpp"
#include "codec/number.hpp"

namespace orvel::codec::detail {

namespace {

using Kind = JsonNode::Kind;

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

std::string fieldPhrase(std::string_view wanted, const JsonTarget& t) {
  std::string s(wanted);
  if (!t.key.empty()) s += " field \"" + std::string(t.key) + "\"";
  return s;
}

// The number text a numeric field is read from: a bare number, or with kJsonNumberInString the
// content of a string. Null yields nothing and leaves the field at 0.
std::optional<std::string_view> numberText(JsonFaults& f, const JsonToken& n, const JsonTarget& t,
                                           std::string_view wanted) {
  if (n.kind == Kind::Null) return std::nullopt;
  // The flag makes quoting mandatory: "12" in quotes is read, while a bare 12 is a fault. Quoted
  // text that is not a JSON number is reported as a wrong kind, with the kind given as string.
  if (t.flags & kJsonNumberInString) {
    if (n.kind != Kind::String) {
      f.wrongKind(n.kind, t, "quoted number");
      return std::nullopt;
    }
    if (!isJsonNumber(n.text)) {
      f.wrongKind(n.kind, t, "quoted number");
      return std::nullopt;
    }
    return n.text;
  }
  if (n.kind != Kind::Number) {
    f.wrongKind(n.kind, t, wanted);
    return std::nullopt;
  }
  return n.text;
}

template <class I>
void decodeInteger(JsonFaults& f, const JsonToken& n, const JsonTarget& t, I& out,
                   std::string_view wanted) {
  // Zeroed before any check, so that null or a fault does not leave the value of an earlier
  // duplicate key behind.
  out = 0;
  const auto text = numberText(f, n, t, wanted);
  if (!text) return;
  // Fractions and exponents are refused even when the value is whole, as in 1.0 or 1e3. Checked
  // before parsing, so that 99999999999.5 is reported as unreadable and not as out of range.
  if (text->find_first_of(".eE") != std::string_view::npos) {
    return f.badNumber(n.text, t, wanted, false);
  }
  I value = 0;
  auto r = std::from_chars(text->data(), text->data() + text->size(), value);
  if (r.ec == std::errc::result_out_of_range) return f.badNumber(n.text, t, wanted, true);
  // from_chars takes no minus sign for unsigned types, so -1 into a uint32_t ends here as
  // unreadable, while 4294967296 was caught above as out of range.
  if (r.ec != std::errc() || r.ptr != text->data() + text->size()) {
    return f.badNumber(n.text, t, wanted, false);
  }
  out = value;
}

template <class F>
void decodeFloating(JsonFaults& f, const JsonToken& n, const JsonTarget& t, F& out,
                    std::string_view wanted) {
  out = 0;
  const auto text = numberText(f, n, t, wanted);
  if (!text) return;
  F value = 0;
  switch (parseDecimal(*text, value)) {
    case Parsed::Ok:
      out = value;
      return;
    case Parsed::OutOfRange:
      return f.badNumber(n.text, t, wanted, true);
    case Parsed::Invalid:
      return f.badNumber(n.text, t, wanted, false);
  }
}

// Builds the free-form value depth first. Nested items keep the target of the outermost field, so
// a fault deep inside names that field's key.
Value toValue(JsonFaults& f, const JsonNode& n, const JsonTarget& t) {
  switch (n.kind) {
    case Kind::Null:
      return Value();
    case Kind::Bool:
      return Value(n.boolean);
    case Kind::Number: {
      double d = 0;
      // The node is a bare number, which numberText would refuse under kJsonNumberInString, so the
      // field's flags are dropped here. A number that cannot be read becomes 0 and is recorded as
      // a fault.
      decodeFloating(f, JsonToken::of(n), JsonTarget{t.key, kNoFlags}, d, "number");
      return Value(d);
    }
    case Kind::String:
      return Value(n.text);
    case Kind::Array: {
      Value::List list;
      list.reserve(n.items.size());
      for (const auto& item : n.items) list.push_back(toValue(f, item, t));
      return Value(std::move(list));
    }
    case Kind::Object: {
      ValueMap map;
      // Assigning by key lets the last duplicate win: {"a":1,"a":2} gives 2.
      for (const auto& [key, item] : n.members) map[key] = toValue(f, item, t);
      return Value(std::move(map));
    }
  }
  return Value();
}

}  // namespace

// Cuts a leading bracketed tag and everything from the excerpt on: "[tag] bad value; last read:
// 'x'" becomes "bad value". A message with neither part comes back unchanged.
std::string parseErrorMessage(std::string message) {
  if (!message.empty() && message[0] == '[') {
    const size_t end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  const size_t excerpt = message.find("; last read:");
  if (excerpt != std::string::npos) message.erase(excerpt);
  return message;
}

std::string nestingMessage() {
  return "JSON nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

// Later faults are dropped, so the reported one is the first in decoding order. The callers test
// first_ themselves to avoid building a message that would be thrown away.
void JsonFaults::add(std::string message) {
  if (!first_) first_ = Error(std::move(message));
}

void JsonFaults::wrongKind(JsonNode::Kind kind, const JsonTarget& target, std::string_view wanted) {
  if (first_) return;
  add("cannot read " + std::string(kindName(kind)) + " into " + fieldPhrase(wanted, target));
}

void JsonFaults::badNumber(std::string_view text, const JsonTarget& target, std::string_view wanted,
                           bool outOfRange) {
  if (first_) return;
  if (outOfRange) {
    add("number " + std::string(text) + " is out of range for " + fieldPhrase(wanted, target));
  } else {
    add("cannot read number " + std::string(text) + " into " + fieldPhrase(wanted, target));
  }
}

Status JsonFaults::status() const {
  if (first_) return *first_;
  return ok();
}

// An exact match anywhere beats an earlier match by letter case: with keys "ID" and "id", the key
// "id" gives 1 and "Id" gives 0. A field with an empty key is matched by nothing, and an empty key
// in the document gives count.
size_t matchJsonKey(const std::string_view* keys, size_t count, std::string_view key) {
  for (size_t i = 0; i < count; ++i) {
    if (!key.empty() && sameKey(keys[i], key)) {
      return i;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (!keys[i].empty() && base::equalFoldAscii(keys[i], key)) return i;
  }
  return count;
}

void decodeJson(JsonFaults& f, const JsonToken& n, const JsonTarget& t, std::string& out) {
  out.clear();
  if (n.kind == Kind::Null) return;
  if (n.kind != Kind::String) return f.wrongKind(n.kind, t, "text");
  // Appended to the emptied text: assign's path, which allows for a text that overlaps its own,
  // showed in the profile of reading many short texts.
  out.append(n.text);
}

void decodeJson(JsonFaults& f, const JsonToken& n, const JsonTarget& t, bool& out) {
  out = false;
  if (n.kind == Kind::Null) return;
  if (n.kind != Kind::Bool) return f.wrongKind(n.kind, t, "boolean");
  out = n.boolean;
}

void decodeJson(JsonFaults& f, const JsonToken& n, const JsonTarget& t, int32_t& out) {
  decodeInteger(f, n, t, out, "integer");
}

void decodeJson(JsonFaults& f, const JsonToken& n, const JsonTarget& t, uint32_t& out) {
  decodeInteger(f, n, t, out, "unsigned integer");
}

void decodeJson(JsonFaults& f, const JsonToken& n, const JsonTarget& t, float& out) {
  decodeFloating(f, n, t, out, "single-precision number");
}

void decodeJson(JsonFaults& f, const JsonToken& n, const JsonTarget& t, double& out) {
  decodeFloating(f, n, t, out, "number");
}

void decodeJson(JsonFaults& f, const JsonToken& n, const JsonTarget& t,
                std::optional<std::string>& out) {
  out.reset();
  if (n.kind == Kind::Null) return;
  if (n.kind != Kind::String) return f.wrongKind(n.kind, t, "text");
  out.emplace(n.text);
}

void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t, Value& out) {
  out = toValue(f, n, t);
}

void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t,
                std::optional<ValueMap>& out) {
  out.reset();
  if (n.kind == Kind::Null) return;
  if (n.kind != Kind::Object) return f.wrongKind(n, t, "map");
  Value v = toValue(f, n, t);
  // The kind check above guarantees that toValue returned a map; for another alternative std::get
  // would throw.
  out = std::move(std::get<ValueMap>(v.data));
}

void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t, std::vector<bool>& out) {
  out.clear();
  if (n.kind == Kind::Null) return;
  if (n.kind != Kind::Array) return f.wrongKind(n, t, "list");
  out.resize(n.items.size());
  for (size_t i = 0; i < n.items.size(); ++i) {
    // An element of std::vector<bool> is a proxy that cannot bind to bool&, so each item is
    // decoded into a local first. A null or faulty item becomes false and keeps its place in the
    // list.
    bool b = false;
    decodeJson(f, n.items[i], t, b);
    out[i] = b;
  }
}

void decodeJson(JsonFaults& f, const JsonNode& n, const JsonTarget& t,
                std::optional<std::vector<bool>>& out) {
  out.reset();
  if (n.kind == Kind::Null) return;
  // The list is created before decoding, so a value of the wrong kind leaves a present but empty
  // list, whereas null leaves it absent.
  decodeJson(f, n, t, out.emplace());
}

void encodeJson(std::string& out, const std::string& v, unsigned) { encodeJsonText(out, v); }

void encodeJson(std::string& out, bool v, unsigned) { out += v ? "true" : "false"; }

void encodeJson(std::string& out, int32_t v, unsigned flags) {
  // Mirrors numberText: a field with this flag is written as "5" in quotes, the form that reading
  // it back demands.
  const bool quoted = flags & kJsonNumberInString;
  if (quoted) out += '"';
  out += std::to_string(v);
  if (quoted) out += '"';
}

void encodeJson(std::string& out, uint32_t v, unsigned flags) {
  const bool quoted = flags & kJsonNumberInString;
  if (quoted) out += '"';
  out += std::to_string(v);
  if (quoted) out += '"';
}

void encodeJson(std::string& out, float v, unsigned flags) {
  // Infinity and NaN get no quotes here even with the flag; the text from jsonNumber goes out as
  // it is.
  const bool quoted = (flags & kJsonNumberInString) && std::isfinite(v);
  if (quoted) out += '"';
  out += jsonNumber(v);
  if (quoted) out += '"';
}

void encodeJson(std::string& out, double v, unsigned flags) {
  const bool quoted = (flags & kJsonNumberInString) && std::isfinite(v);
  if (quoted) out += '"';
  out += jsonNumber(v);
  if (quoted) out += '"';
}

void encodeJson(std::string& out, const std::optional<std::string>& v, unsigned) {
  if (!v) {
    out += "null";
  } else {
    encodeJsonText(out, *v);
  }
}

// The flags are ignored, so numbers inside free-form values are not quoted on a field's account.
void encodeJson(std::string& out, const Value& v, unsigned) {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(double d) const { out += jsonNumber(d); }
    void operator()(const std::string& s) const { encodeJsonText(out, s); }
    void operator()(const Value::List& list) const {
      out += '[';
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        // Passing the visitor itself on makes nested lists and maps append to the same out, in
        // document order.
        std::visit(*this, list[i].data);
      }
      out += ']';
    }
    void operator()(const ValueMap& map) const {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : map) {
        if (!first) out += ',';
        first = false;
        encodeJsonText(out, key);
        out += ':';
        std::visit(*this, item.data);
      }
      out += '}';
    }
  };
  std::visit(Visitor{out}, v.data);
}

void encodeJson(std::string& out, const std::optional<ValueMap>& v, unsigned flags) {
  if (!v) {
    out += "null";
    return;
  }
  // Copies the map into a temporary Value so that the overload above writes it.
  encodeJson(out, Value(*v), flags);
}

}  // namespace orvel::codec::detail
