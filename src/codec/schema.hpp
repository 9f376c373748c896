#pragma once
// Field tables: every record declares once, in field order, its members with their JSON key, their
// YAML key and their omission rules. The JSON and YAML codecs read these tables; no record writes
// its own serialisation.
//
//   template <> struct orvel::codec::Schema<models::Point> {
//     static constexpr auto fields() {
//       using R = models::Point;
//       return std::make_tuple(codec::field(&R::X, "x", "x_coordinate"),
//                              codec::field(&R::Name, "name", "name", codec::kOmitEmptyYaml));
//     }
//   };
//
// Member types understood by the codecs:
//   std::string, bool, int32_t, uint32_t, float (single precision), double,
//   std::optional<std::string>                      absent text: null
//   a Record (another type with a Schema)           held by value, never absent
//   std::optional<Record>                           absent reference: null
//   std::vector<T>                                  a list; null reads as empty
//   std::optional<std::vector<T>>                   a list that keeps absent ([] vs null) apart
//   codec::Value                                    a free-form value; null is absent
//   std::optional<codec::ValueMap>                  a map of free-form values, absent kept apart

#include <cstdint>
#include <string_view>
#include <tuple>

#include "codec/value.hpp"

namespace orvel::codec {

enum FieldFlags : unsigned {
  kNoFlags = 0,
  // Left out of the JSON form when empty: empty text, 0, an absent reference, an absent or empty
  // list or map, a null free-form value.
  kOmitEmptyJson = 1u << 0,
  // Left out of the YAML form when empty (same meaning of empty).
  kOmitEmptyYaml = 1u << 1,
  kOmitEmpty = kOmitEmptyJson | kOmitEmptyYaml,
  // A single-precision number carried inside a JSON string ("0.05"); null reads as 0.
  kJsonNumberInString = 1u << 2,
  // Left out of the JSON form only when absent (an optional without a value); an empty list that
  // is there stays, as [].
  kOmitAbsentJson = 1u << 3,
};

template <class R, class M>
struct Field {
  M R::*member;
  std::string_view json;  // empty: not part of the JSON form
  std::string_view yaml;  // empty: not part of the YAML form
  unsigned flags;
};

template <class R, class M>
constexpr Field<R, M> field(M R::*member, std::string_view json, std::string_view yaml,
                            unsigned flags = kNoFlags) {
  return Field<R, M>{member, json, yaml, flags};
}

template <class R>
struct Schema;

template <class T>
concept Record = requires {
  Schema<T>::fields();
};

}  // namespace orvel::codec
