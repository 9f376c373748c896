#pragma once
// What the JSON reader knows of the member types it fills, and how it reads a value over the one
// its place held before.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "codec/fields.hpp"
#include "codec/schema.hpp"

namespace orvel::codec::detail {

template <class T>
inline constexpr bool kJsonScalar =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>> ||
    std::is_same_v<T, bool> || std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t> ||
    std::is_same_v<T, float> || std::is_same_v<T, double>;

template <class T>
struct IsOptionalRecord : std::false_type {};
template <Record R>
struct IsOptionalRecord<std::optional<R>> : std::true_type {};

template <class T>
struct IsListOf : std::false_type {};
template <class T>
requires(!std::is_same_v<T, bool>) struct IsListOf<std::vector<T>> : std::true_type {
  using Item = T;
};

template <class T>
struct IsOptionalList : std::false_type {};
template <class T>
requires(!std::is_same_v<T, bool>) struct IsOptionalList<std::optional<std::vector<T>>>
    : std::true_type {
  using Item = T;
};

// A value is read over what its place held before, so that the storage of its texts and lists is
// used again: a record's fields that the object did not name are emptied when it closes, a list
// keeps its first items and drops those beyond the last one read. Records that leave a list or an
// optional member are kept for the next ones, a few of each type, in whatever state they were.
template <class T>
class Spares {
 public:
  static void give(T&& value) {
    auto& spares = pool();
    if (spares.size() < kMax) spares.push_back(std::move(value));
  }
  // A value of T, to be read over.
  static T take() {
    auto& spares = pool();
    if (spares.empty()) return T{};
    T value = std::move(spares.back());
    spares.pop_back();
    return value;
  }
  // The same appended to a list, moved once.
  static T& appendTo(std::vector<T>& list) {
    auto& spares = pool();
    if (spares.empty()) return list.emplace_back();
    list.push_back(std::move(spares.back()));
    spares.pop_back();
    return list.back();
  }

 private:
  static constexpr size_t kMax = 64;
  static std::vector<T>& pool() {
    thread_local std::vector<T> spares;
    return spares;
  }
};

// Drops the items of a list from position from on; records among them go to the spares.
template <class T>
void truncateList(std::vector<T>& list, size_t from) {
  if (from >= list.size()) return;
  if constexpr (Record<T>) {
    for (size_t k = from; k < list.size(); ++k) Spares<T>::give(std::move(list[k]));
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(from), list.end());
}

// Makes an optional record or list absent; what it held goes to the spares.
template <class T>
void release(std::optional<T>& value) {
  if (!value) return;
  Spares<T>::give(std::move(*value));
  value.reset();
}

// Gives value the state of empty (a member of a default record), keeping storage for reuse.
template <class T>
void resetTo(T& value, const T& empty) {
  if constexpr (Record<T>) {
    forEachField<T>(
        [&](const auto& field) { resetTo(value.*(field.member), empty.*(field.member)); });
  } else if constexpr (IsOptionalRecord<T>::value || IsOptionalList<T>::value) {
    if (empty) {
      value = empty;
    } else {
      release(value);
    }
  } else if constexpr (IsListOf<T>::value) {
    if (empty.empty()) {
      truncateList(value, 0);
    } else {
      value = empty;
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (empty.empty()) {
      value.clear();
    } else {
      value = empty;
    }
  } else {
    value = empty;
  }
}

// R{}, to reset to.
template <Record R>
const R& emptyRecord() {
  static const R kEmpty{};
  return kEmpty;
}

// A record as it is before reading, R{}, with the storage of its texts and lists kept.
template <Record R>
void resetRecord(R& out) {
  resetTo(out, emptyRecord<R>());
}

}  // namespace orvel::codec::detail
