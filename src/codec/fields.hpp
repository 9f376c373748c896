#pragma once
// Compile-time helpers shared by the codecs: walking a record's field table and telling the member
// kinds apart.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "codec/schema.hpp"
#include "codec/value.hpp"

namespace orvel::codec::detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// R's field table, made once at compile time rather than at each walk.
template <Record R>
inline constexpr auto kFieldsOf = Schema<R>::fields();

template <Record R, class F>
void forEachField(F&& visit) {
  std::apply([&](const auto&... f) { (visit(f), ...); }, kFieldsOf<R>);
}

// Calls visit with the field at position index of R's table.
template <Record R, class F>
void withField(size_t index, F&& visit) {
  size_t i = 0;
  forEachField<R>([&](const auto& f) {
    if (i++ == index) visit(f);
  });
}

template <Record R>
auto jsonKeys() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.json...}; },
      kFieldsOf<R>);
}

template <Record R>
auto yamlKeys() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.yaml...}; },
      kFieldsOf<R>);
}

// "Empty" in the sense of the omission flags: empty text, 0, false, an absent reference, an absent
// or empty list or map, a null free-form value. A record held by value is never empty.
template <class T>
bool isEmpty(const T& v) {
  if constexpr (IsOptional<T>::value) {
    using Inner = typename T::value_type;
    if (!v) return true;
    if constexpr (IsVector<Inner>::value || std::is_same_v<Inner, ValueMap>) return v->empty();
    return false;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.isNull();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return false;
  }
}

}  // namespace orvel::codec::detail
