#pragma once
// Round-trip checks for the fuzz targets: whether two records hold the same values in one text
// form, walking the field tables as the codecs do, and a failure that libFuzzer reports as a crash.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/text.hpp"
#include "codec/fields.hpp"
#include "codec/schema.hpp"
#include "codec/value.hpp"

namespace orvel::fuzz {

enum class Form { Json, Yaml };

// Prints what differs and aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void mismatch(std::string_view what, std::string_view first,
                                  std::string_view second) {
  std::fprintf(stderr, "round trip changed %.*s\n--- first\n%.*s\n--- second\n%.*s\n",
               static_cast<int>(what.size()), what.data(), static_cast<int>(first.size()),
               first.data(), static_cast<int>(second.size()), second.data());
  std::abort();
}

template <Form form, class T>
bool same(const T& a, const T& b);

// Not-a-number equals itself here; -0 and 0 compare equal, as the writers may not keep the sign
// of a zero.
template <class F>
bool sameNumber(F a, F b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

// The YAML writer writes each invalid UTF-8 byte as U+FFFD, so a text read back equals the first
// one with those replaced.
template <Form form>
bool sameText(const std::string& a, const std::string& b) {
  if constexpr (form == Form::Yaml) return base::toValidUtf8(a) == b;
  return a == b;
}

template <Form form>
bool sameValue(const codec::Value& a, const codec::Value& b) {
  if (a.data.index() != b.data.index()) return false;
  if (const auto* d = std::get_if<double>(&a.data)) return sameNumber(*d, std::get<double>(b.data));
  if (const auto* l = std::get_if<codec::Value::List>(&a.data)) {
    const auto& m = std::get<codec::Value::List>(b.data);
    if (l->size() != m.size()) return false;
    for (size_t i = 0; i < l->size(); ++i) {
      if (!sameValue<form>((*l)[i], m[i])) return false;
    }
    return true;
  }
  if (const auto* text = std::get_if<std::string>(&a.data)) {
    return sameText<form>(*text, std::get<std::string>(b.data));
  }
  if (const auto* map = std::get_if<codec::ValueMap>(&a.data)) {
    const auto& other = std::get<codec::ValueMap>(b.data);
    if (map->size() != other.size()) return false;
    for (auto i = map->begin(), j = other.begin(); i != map->end(); ++i, ++j) {
      if (!sameText<form>(i->first, j->first) || !sameValue<form>(i->second, j->second)) {
        return false;
      }
    }
    return true;
  }
  return a == b;
}

template <Form form, class T>
bool same(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    return sameNumber(a, b);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return sameText<form>(a, b);
  } else if constexpr (std::is_same_v<T, codec::Value>) {
    return sameValue<form>(a, b);
  } else if constexpr (codec::detail::IsOptional<T>::value) {
    using Inner = typename T::value_type;
    if constexpr (form == Form::Yaml && (codec::detail::IsVector<Inner>::value ||
                                         std::is_same_v<Inner, codec::ValueMap>)) {
      // YAML writes an absent list as [] and an absent map as {}.
      return same<form>(a.value_or(Inner{}), b.value_or(Inner{}));
    }
    if (a.has_value() != b.has_value()) return false;
    return !a || same<form>(*a, *b);
  } else if constexpr (codec::detail::IsVector<T>::value) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same<form, typename T::value_type>(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (std::is_same_v<T, codec::ValueMap>) {
    return sameValue<form>(codec::Value(a), codec::Value(b));
  } else if constexpr (codec::Record<T>) {
    bool equal = true;
    codec::detail::forEachField<T>([&](const auto& field) {
      const std::string_view key = form == Form::Json ? field.json : field.yaml;
      if (!key.empty() && !same<form>(a.*(field.member), b.*(field.member))) equal = false;
    });
    return equal;
  } else {
    return a == b;
  }
}

// The input bytes as text.
inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace orvel::fuzz
