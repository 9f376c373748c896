#pragma once
// The JSON reader. The text arrives in pieces (a whole text is one piece) and is decoded while it
// is parsed, so that no more than one record and one piece of the text are held at a time. The
// reading rules are those told in json.hpp; a syntax error anywhere in the text wins over the
// first value of a wrong kind.
//
//   readJson(text, out)              fills one value from a text in memory;
//   readJson(source, out)            the same from a text that comes in pieces;
//   readJsonList<R>(source, onItem)  reads a JSON list of R or null, and hands each R to onItem as
//                                    soon as it is complete; no R follows the first fault;
//   readJsonListInto<R>(source, sink)  the same, each R read into the place the sink gives.
//
// An exception from onItem or the sink, or out of memory, ends the read and passes through
// unchanged.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "codec/fields.hpp"
#include "codec/json.hpp"
#include "codec/json_decoder.hpp"
#include "codec/json_reuse.hpp"
#include "codec/json_source.hpp"
#include "codec/schema.hpp"
#include "codec/value.hpp"

namespace orvel::codec {

namespace detail {

template <class T>
struct StreamOps;

template <Record R>
struct RecordFrame {
  static constexpr size_t kFields = std::tuple_size_v<std::remove_cvref_t<decltype(kFieldsOf<R>)>>;
  static_assert(kFields <= 64, "a record's fields are marked in 64 bits");
  static constexpr uint64_t kAllFields =
      kFields == 64 ? ~uint64_t{0} : (uint64_t{1} << kFields) - 1;

  // Each field's place, by its position in the table: where the member lies in the record and how
  // it takes a value.
  struct FieldSlot {
    const JsonStreamDecoder::SlotOps* ops;
    size_t offset;
    JsonTarget t;
  };
  struct Table {
    std::array<std::string_view, kFields> keys;
    std::array<FieldSlot, kFields> slots;
    // No key is another's (an empty key is none): the field that follows the last one found, the
    // usual order of a record's keys, can be tried first.
    bool distinct = true;
  };
  static const Table& table() {
    static const Table table = [] {
      Table t{jsonKeys<R>(), {}, true};
      const R& probe = emptyRecord<R>();
      const auto* base = reinterpret_cast<const char*>(&probe);
      size_t i = 0;
      forEachField<R>([&](const auto& field) {
        using M = std::remove_cvref_t<decltype(probe.*(field.member))>;
        const auto* member = reinterpret_cast<const char*>(&(probe.*(field.member)));
        t.slots[i++] = FieldSlot{&StreamOps<M>::kOps, static_cast<size_t>(member - base),
                                 JsonTarget{field.json, field.flags}};
      });
      for (size_t a = 0; a < kFields; ++a) {
        for (size_t b = a + 1; b < kFields; ++b) {
          t.distinct &= t.keys[a].empty() || t.keys[a] != t.keys[b];
        }
      }
      return t;
    }();
    return table;
  }

  static void key(JsonStreamDecoder&, JsonStreamDecoder::Frame& f, std::string_view key) {
    const Table& t = table();
    size_t i = f.next;
    // A field without a JSON key (an empty one) takes no key.
    if (!(t.distinct && i < kFields && !key.empty() && sameKey(t.keys[i], key))) {
      i = matchJsonKey(t.keys.data(), kFields, key);
      if (i == kFields) {
        f.pending = {};
        return;
      }
    }
    f.next = i + 1;
    f.seen |= uint64_t{1} << i;
    const FieldSlot& field = t.slots[i];
    f.pending.ops = field.ops;
    f.pending.target = static_cast<char*>(f.target) + field.offset;
    f.pending.t = field.t;
  }
  // The fields the object did not name take their empty state.
  static void close(JsonStreamDecoder&, JsonStreamDecoder::Frame& f) {
    if (f.seen == kAllFields) return;
    R& out = *static_cast<R*>(f.target);
    const R& empty = emptyRecord<R>();
    size_t i = 0;
    forEachField<R>([&](const auto& field) {
      if ((f.seen >> i++ & 1) == 0) resetTo(out.*(field.member), empty.*(field.member));
    });
  }
  static constexpr JsonStreamDecoder::FrameOps kOps{&key, nullptr, nullptr, &close};
};

template <class T>
struct ListFrame {
  static JsonStreamDecoder::Slot item(JsonStreamDecoder&, JsonStreamDecoder::Frame& f) {
    auto& out = *static_cast<std::vector<T>*>(f.target);
    const size_t k = f.next++;
    T* place;
    if (k < out.size()) {
      place = &out[k];
    } else if constexpr (Record<T>) {
      place = &Spares<T>::appendTo(out);
    } else {
      place = &out.emplace_back();
    }
    return JsonStreamDecoder::Slot{&StreamOps<T>::kOps, place, f.t};
  }
  static void close(JsonStreamDecoder&, JsonStreamDecoder::Frame& f) {
    truncateList(*static_cast<std::vector<T>*>(f.target), f.next);
  }
  static constexpr JsonStreamDecoder::FrameOps kOps{nullptr, &item, nullptr, &close};
};

template <Record R>
void openRecord(JsonStreamDecoder& d, R& out, const JsonTarget& t, bool object) {
  if (!object) {
    resetRecord(out);
    d.faults().wrongKind(JsonNode::Kind::Array, t, "record");
    return d.skip();
  }
  d.push(JsonStreamDecoder::Frame{&RecordFrame<R>::kOps, &out, t, {}, 0, 0});
}

template <class T>
void openList(JsonStreamDecoder& d, std::vector<T>& out, const JsonTarget& t, bool object) {
  if (object) {
    truncateList(out, 0);
    d.faults().wrongKind(JsonNode::Kind::Object, t, "list");
    return d.skip();
  }
  d.push(JsonStreamDecoder::Frame{&ListFrame<T>::kOps, &out, t, {}, 0, 0});
}

// Every member kind of schema.hpp; free-form values (and lists of booleans) are collected as a
// tree and decoded by json.hpp.
template <class T>
struct StreamOps {
  using Decoder = JsonStreamDecoder;

  static void scalar(Decoder& d, const Decoder::Slot& s, const JsonToken& token) {
    T& out = *static_cast<T*>(s.target);
    if constexpr (kJsonScalar<T>) {
      decodeJson(d.faults(), token, s.t, out);
    } else if constexpr (Record<T>) {
      resetRecord(out);
      if (token.kind != JsonNode::Kind::Null) d.faults().wrongKind(token.kind, s.t, "record");
    } else if constexpr (IsOptionalRecord<T>::value) {
      release(out);
      if (token.kind == JsonNode::Kind::Null) return;
      out.emplace();
      d.faults().wrongKind(token.kind, s.t, "record");
    } else if constexpr (IsListOf<T>::value) {
      truncateList(out, 0);
      if (token.kind != JsonNode::Kind::Null) d.faults().wrongKind(token.kind, s.t, "list");
    } else if constexpr (IsOptionalList<T>::value) {
      release(out);
      if (token.kind == JsonNode::Kind::Null) return;
      out.emplace();
      d.faults().wrongKind(token.kind, s.t, "list");
    } else {
      JsonNode node;
      node.kind = token.kind;
      node.boolean = token.boolean;
      node.text = token.text;
      decodeJson(d.faults(), node, s.t, out);
    }
  }

  static void open(Decoder& d, const Decoder::Slot& s, bool object) {
    T& out = *static_cast<T*>(s.target);
    if constexpr (kJsonScalar<T>) {
      decodeJson(d.faults(),
                 JsonToken{object ? JsonNode::Kind::Object : JsonNode::Kind::Array, false, {}}, s.t,
                 out);
      d.skip();
    } else if constexpr (Record<T>) {
      openRecord(d, out, s.t, object);
    } else if constexpr (IsOptionalRecord<T>::value) {
      if (!out) out.emplace(Spares<typename T::value_type>::take());
      openRecord(d, *out, s.t, object);
    } else if constexpr (IsListOf<T>::value) {
      openList(d, out, s.t, object);
    } else if constexpr (IsOptionalList<T>::value) {
      if (!out) out.emplace(Spares<typename T::value_type>::take());
      openList(d, *out, s.t, object);
    } else {
      d.startTree(s, object);
    }
  }

  static void tree(Decoder& d, const Decoder::Slot& s, const JsonNode& node) {
    if constexpr (!kJsonScalar<T> && !Record<T> && !IsOptionalRecord<T>::value &&
                  !IsListOf<T>::value && !IsOptionalList<T>::value) {
      decodeJson(d.faults(), node, s.t, *static_cast<T*>(s.target));
    }
  }

  static constexpr Decoder::SlotOps kOps{&scalar, &open, &tree};
};

// The top level of readJsonList: a list whose items are read into the places the sink gives and
// handed back to it one by one.
template <Record R, class Sink>
struct StreamedList {
  using Decoder = JsonStreamDecoder;

  explicit StreamedList(Sink& s) : sink(s) {}

  static void scalar(Decoder& d, const Decoder::Slot& s, const JsonToken& token) {
    auto& self = *static_cast<StreamedList*>(s.target);
    if (token.kind == JsonNode::Kind::Null) return;
    self.present = true;
    d.faults().wrongKind(token.kind, s.t, "list");
  }
  static void open(Decoder& d, const Decoder::Slot& s, bool object) {
    auto& self = *static_cast<StreamedList*>(s.target);
    self.present = true;
    if (object) {
      d.faults().wrongKind(JsonNode::Kind::Object, s.t, "list");
      return d.skip();
    }
    d.push(Decoder::Frame{&kFrameOps, &self, s.t, {}, 0, 0});
  }
  static Decoder::Slot item(Decoder&, Decoder::Frame& f) {
    auto& self = *static_cast<StreamedList*>(f.target);
    self.current = &self.sink.place();
    return Decoder::Slot{&StreamOps<R>::kOps, self.current, f.t};
  }
  static void itemDone(Decoder& d, Decoder::Frame& f) {
    auto& self = *static_cast<StreamedList*>(f.target);
    if (!d.faults().failed()) self.sink.done(*self.current);
  }

  static constexpr Decoder::SlotOps kOps{&scalar, &open, nullptr};
  static constexpr Decoder::FrameOps kFrameOps{nullptr, &item, &itemDone, nullptr};

  Sink& sink;
  R* current = nullptr;
  bool present = false;
};

// A sink that reads every item into one record and hands it to a function.
template <Record R, class OnItem>
struct OneRecordSink {
  R& place() { return record; }
  void done(R& r) { onItem(r); }
  OnItem& onItem;
  R record{};
};

}  // namespace detail

template <class T>
Status readJson(JsonSource& source, T& out) {
  out = T{};
  detail::JsonStreamDecoder decoder(
      detail::JsonStreamDecoder::Slot{&detail::StreamOps<T>::kOps, &out, detail::JsonTarget{}});
  if (auto parsed = detail::parseJsonEvents(source, decoder); !parsed) return parsed;
  return decoder.faults().status();
}

template <class T>
Status readJson(std::string_view text, T& out) {
  JsonTextSource source(text);
  return readJson(source, out);
}

// True when the text held a list, false for null. sink.place() gives the record the next item is
// read into, and sink.done(record) takes it back once it is complete; the record keeps whatever
// sink.done leaves in it.
template <Record R, class Sink>
Result<bool> readJsonListInto(JsonSource& source, Sink& sink) {
  detail::StreamedList<R, Sink> list(sink);
  detail::JsonStreamDecoder decoder(
      detail::JsonStreamDecoder::Slot{&decltype(list)::kOps, &list, detail::JsonTarget{}});
  if (auto parsed = detail::parseJsonEvents(source, decoder); !parsed) return parsed.error();
  if (auto decoded = decoder.faults().status(); !decoded) return decoded.error();
  return list.present;
}

template <Record R, class OnItem>
Result<bool> readJsonList(JsonSource& source, OnItem&& onItem) {
  detail::OneRecordSink<R, std::remove_reference_t<OnItem>> sink{onItem};
  return readJsonListInto<R>(source, sink);
}

}  // namespace orvel::codec
