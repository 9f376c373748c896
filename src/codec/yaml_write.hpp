#pragma once
// Writing YAML (the form is described in yaml.hpp). Records are written straight from their field
// tables, without building a document first, so that a writer can go record by record and need
// not hold them all; free-form values go through a tree for their sorted keys.
//
//   writeYaml(value, layout)              the whole document;
//   writeYamlRecords(out, value, layout)  appends the same to out;
//   YamlListWriter<R>                     writes a list of R one item at a time.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "codec/fields.hpp"
#include "codec/number.hpp"
#include "codec/schema.hpp"
#include "codec/yaml_emitter.hpp"

namespace orvel::codec {

namespace detail {

template <Record R>
bool hasYamlEntries(const R& v) {
  bool any = false;
  forEachField<R>([&](const auto& field) {
    if (any || field.yaml.empty()) return;
    if ((field.flags & kOmitEmptyYaml) && isEmpty(v.*(field.member))) return;
    any = true;
  });
  return any;
}

// What an optional member holds: a record, or a list written item by item.
template <class T>
struct OptionalOf {
  static constexpr bool record = false;
  static constexpr bool list = false;
};
template <class T>
struct OptionalOf<std::optional<T>> {
  static constexpr bool record = Record<T>;
  static constexpr bool list = IsVector<T>::value && !std::is_same_v<T, std::vector<bool>>;
};

// The written form of a scalar that is a token (a boolean or a number): calls put with it.
template <class T, class Put>
void withToken(const T& v, Put&& put) {
  if constexpr (std::is_same_v<T, bool>) {
    put(v ? std::string_view("true") : std::string_view("false"));
  } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t>) {
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    put(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    put(yamlNumberText(v).view());
  } else {
    static_assert(!sizeof(T*), "not a scalar of the field tables");
  }
}

template <Record R>
void yamlMapping(YamlEmitter& e, const R& v, int column, bool continuesLine);
template <class T>
void yamlSequence(YamlEmitter& e, const std::vector<T>& v, int column, bool continuesLine);

// A member's value after its key.
template <class T>
void yamlValue(YamlEmitter& e, const T& v, int keyColumn) {
  if constexpr (std::is_same_v<T, std::string>) {
    e.textValue(v, keyColumn);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (v) {
      e.textValue(*v, keyColumn);
    } else {
      e.tokenValue("null");
    }
  } else if constexpr (std::is_arithmetic_v<T>) {
    withToken(v, [&](std::string_view token) { e.tokenValue(token); });
  } else if constexpr (Record<T>) {
    if (!hasYamlEntries(v)) return e.tokenValue("{}");
    e.endLine();
    yamlMapping(e, v, e.childColumn(keyColumn), false);
  } else if constexpr (OptionalOf<T>::record) {
    if (!v) return e.tokenValue("null");
    yamlValue(e, *v, keyColumn);
  } else if constexpr (IsVector<T>::value && !std::is_same_v<T, std::vector<bool>>) {
    if (v.empty()) return e.tokenValue("[]");
    e.endLine();
    yamlSequence(e, v, e.listColumn(keyColumn), false);
  } else if constexpr (OptionalOf<T>::list) {
    if (!v) return e.tokenValue("[]");
    yamlValue(e, *v, keyColumn);
  } else {
    e.treeValue(toYaml(v), keyColumn);
  }
}

// An item of a list after its "- ".
template <class T>
void yamlItem(YamlEmitter& e, const T& v, int column) {
  if constexpr (std::is_same_v<T, std::string>) {
    e.textItem(v, column);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (v) {
      e.textItem(*v, column);
    } else {
      e.tokenItem("null");
    }
  } else if constexpr (std::is_arithmetic_v<T>) {
    withToken(v, [&](std::string_view token) { e.tokenItem(token); });
  } else if constexpr (Record<T>) {
    if (!hasYamlEntries(v)) return e.tokenItem("{}");
    yamlMapping(e, v, column + 2, true);
  } else if constexpr (OptionalOf<T>::record) {
    if (!v) return e.tokenItem("null");
    yamlItem(e, *v, column);
  } else if constexpr (IsVector<T>::value && !std::is_same_v<T, std::vector<bool>>) {
    if (v.empty()) return e.tokenItem("[]");
    yamlSequence(e, v, column + 2, true);
  } else if constexpr (OptionalOf<T>::list) {
    if (!v) return e.tokenItem("[]");
    yamlItem(e, *v, column);
  } else {
    e.treeItem(toYaml(v), column);
  }
}

template <Record R>
void yamlMapping(YamlEmitter& e, const R& v, int column, bool continuesLine) {
  bool first = true;
  forEachField<R>([&](const auto& field) {
    if (field.yaml.empty()) return;
    const auto& member = v.*(field.member);
    if ((field.flags & kOmitEmptyYaml) && isEmpty(member)) return;
    e.fieldKey(field.yaml, column, first && continuesLine);
    first = false;
    yamlValue(e, member, column);
  });
}

template <class T>
void yamlSequence(YamlEmitter& e, const std::vector<T>& v, int column, bool continuesLine) {
  bool first = true;
  for (const auto& item : v) {
    e.item(column, first && continuesLine);
    first = false;
    yamlItem(e, item, column);
  }
}

}  // namespace detail

template <class T>
void writeYamlRecords(std::string& out, const T& value, YamlLayout layout) {
  detail::YamlEmitter e(layout, out);
  if constexpr (Record<T>) {
    if (!detail::hasYamlEntries(value)) return e.tokenDocument("{}");
    detail::yamlMapping(e, value, 0, false);
  } else if constexpr (detail::OptionalOf<T>::record) {
    if (!value) return e.tokenDocument("null");
    writeYamlRecords(out, *value, layout);
  } else if constexpr (detail::IsVector<T>::value && !std::is_same_v<T, std::vector<bool>>) {
    if (value.empty()) return e.tokenDocument("[]");
    detail::yamlSequence(e, value, 0, false);
  } else if constexpr (detail::OptionalOf<T>::list) {
    if (!value) return e.tokenDocument("[]");
    writeYamlRecords(out, *value, layout);
  } else {
    e.document(detail::toYaml(value));
  }
}

template <class T>
std::string writeYaml(const T& value, YamlLayout layout) {
  std::string out;
  writeYamlRecords(out, value, layout);
  return out;
}

// A list of records written item by item: the same bytes as writeYaml of the whole list.
template <Record R>
class YamlListWriter {
 public:
  YamlListWriter(YamlLayout layout, std::string& out) : emitter_(layout, out) {}

  void item(const R& record) {
    emitter_.item(0, false);
    detail::yamlItem(emitter_, record, 0);
    ++count_;
  }
  // After the last item; an empty or absent list is written as [].
  void finish() {
    if (count_ == 0) emitter_.tokenDocument("[]");
  }

 private:
  detail::YamlEmitter emitter_;
  size_t count_ = 0;
};

}  // namespace orvel::codec
