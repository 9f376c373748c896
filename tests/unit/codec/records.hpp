/*
 * Defines plain records for the codec tests and, for each, a Schema specialization that ties its
 * members to keys. Every fields() returns a tuple of entries holding a member pointer, the JSON
 * key, the YAML key and, where needed, flags. The JSON writer emits members in tuple order, so
 * reordering entries changes the expected texts. Records nest through members held by value, in
 * optionals or in vectors, and their defaulted comparisons recurse the same way, which lets a test
 * compare a whole record at once.
 */
#pragma once
// Records used only by the codec tests, shaped like the tool's own: every member kind the codecs
// support, keys that differ between the forms, and the omission flags.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/schema.hpp"
#include "codec/value.hpp"

namespace codectest {

// The text s, repeated the given number of times.
inline std::string repeated(const char* s, int times) {
  // A count of zero or less gives an empty string; s must not be null, since it is appended as a C
  // string.
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

using orvel::codec::Value;
using orvel::codec::ValueMap;

struct Inner {
  std::string Name;
  double X = 0;
  // Doubles compare by ==, so a record holding NaN is unequal even to its own copy and cannot
  // serve in a round-trip check, while -0 and 0 count as equal.
  friend bool operator==(const Inner&, const Inner&) = default;
};

// One field of each kind, for the reading rules.
struct Flat {
  std::string Lower;  // "key"
  std::string Upper;  // "KEY"
  std::string Site;   // "Site"
  int32_t Int = 0;
  uint32_t Uint = 0;
  float Single = 0;
  double Double = 0;
  bool Flag = false;
  float Quoted = 0;  // a number inside a JSON string
  // Tells a null or absent key, which leaves it unset, from an empty text: "opt: ''" in YAML sets
  // it to "".
  std::optional<std::string> Opt;
  // A null list and an empty one both end up as an empty vector here; Names below keeps them
  // apart.
  std::vector<int32_t> Ints;
  std::optional<std::vector<std::string>> Names;
  // "ref: {}" sets this to a default Inner, while "ref:" with no value leaves it unset. Held has
  // no such unset state.
  std::optional<Inner> Ref;
  Inner Held;
  // Takes any shape without a schema. Its numbers are doubles, so the YAML scalar 0x10 arrives as
  // 16.0.
  Value Free;
  std::optional<ValueMap> Vars;
  std::string YamlOnly;
  friend bool operator==(const Flat&, const Flat&) = default;
};

// Shaped like the fleet configuration: omissions, nulls, free-form values.
struct Influx {
  std::optional<std::string> Token;
  std::optional<std::string> Host;
  friend bool operator==(const Influx&, const Influx&) = default;
};

struct Topics {
  // Unset, either member disappears from the JSON object instead of appearing as null, because its
  // schema entry carries kOmitEmpty.
  std::optional<Inner> Pose;
  std::optional<Inner> Battery;
  friend bool operator==(const Topics&, const Topics&) = default;
};

struct Robot {
  std::string UUID;
  std::string Token;
  // The member cannot be called Topics like its type, since a name may not change its meaning
  // within one class.
  std::optional<Topics> Topic;
  std::optional<Inner> Offsets;
  std::optional<ValueMap> Variables;
  friend bool operator==(const Robot&, const Robot&) = default;
};

struct Fleet {
  std::string UUID;
  std::string Name;
  // Free-form here, unlike the typed Topics record in Robot, though both use the key "topics".
  // Within Fleet this member hides the type of the same name.
  Value Topics;
  // Unset writes null and an empty vector writes [], so the two must not be treated as one.
  std::optional<std::vector<Robot>> Robots;
  // Held by value, so the JSON object is written even when nothing is set:
  // {"token":null,"host":null}.
  Influx InfluxDetails;
  std::optional<ValueMap> Variables;
  std::string Integration;
  friend bool operator==(const Fleet&, const Fleet&) = default;
};

// Shaped like the schedules.
struct Point {
  std::string UUID;
  float X = 0;
  float Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Subtask {
  int32_t Index = 0;
  // Held by value: a subtask cannot lack a point, only have one with default members.
  Point IndoorPoint;
  friend bool operator==(const Subtask&, const Subtask&) = default;
};

struct Preset {
  std::string Title;
  bool AutoConfirm = false;
  std::vector<Subtask> Subtasks;
  friend bool operator==(const Preset&, const Preset&) = default;
};

struct Schedule {
  std::string UUID;
  std::vector<int32_t> WeekDays;
  // This and Task carry no omission flag in the schema, so leaving them unset exercises absent
  // records inside a list of schedules.
  std::optional<Inner> Vehicle;
  std::optional<Preset> Task;
  friend bool operator==(const Schedule&, const Schedule&) = default;
};

// Shaped like the map description.
struct MapDesc {
  std::string Image;
  std::string Mode;
  // Zero counts as empty for the JSON omission flag, so a default MapDesc writes no "resolution"
  // at all.
  float Resolution = 0;
  // Elements are singles and are written as bare JSON numbers, unlike the quoted single members
  // around them.
  std::vector<float> Origin;
  uint32_t Negate = 0;
  float Occupied = 0;
  std::string Version;
  float OriginX = 0;
  friend bool operator==(const MapDesc&, const MapDesc&) = default;
};

// Shaped like the system store: texts in every position a text can take.
struct Holder {
  std::string Text;
  std::vector<std::string> More;
  friend bool operator==(const Holder&, const Holder&) = default;
};

struct Texts {
  std::string Top;
  std::vector<std::string> Items;
  // Puts texts further down, at Nested[i].Text and Nested[i].More[j], so code that visits texts
  // must descend through a list of records and then a list inside each.
  std::vector<Holder> Nested;
  int32_t Version = 0;
  friend bool operator==(const Texts&, const Texts&) = default;
};

struct Singles {
  std::vector<float> Values;
  friend bool operator==(const Singles&, const Singles&) = default;
};

}  // namespace codectest

namespace orvel::codec {

// An explicit specialization must be declared before anything instantiates Schema for that record,
// so code using the codec on these types has to include this header first.
template <>
struct Schema<codectest::Inner> {
  static constexpr auto fields() {
    using R = codectest::Inner;
    // The two keys may differ: X is "x" in JSON but "x_offset" in YAML. Swapping the arguments
    // would still compile.
    return std::make_tuple(field(&R::Name, "name", "name"), field(&R::X, "x", "x_offset"));
  }
};

template <>
struct Schema<codectest::Flat> {
  static constexpr auto fields() {
    using R = codectest::Flat;
    // "key" and "KEY" differ only in case, so they catch a reader that ignores case: in YAML,
    // "Key: x" must fill neither. Site has a capital in its JSON key only.
    return std::make_tuple(field(&R::Lower, "key", "key"), field(&R::Upper, "KEY", "KEY"),
                           field(&R::Site, "Site", "site"), field(&R::Int, "int", "int"),
                           field(&R::Uint, "uint", "uint"), field(&R::Single, "single", "single"),
                           field(&R::Double, "double", "double"), field(&R::Flag, "flag", "flag"),
                           field(&R::Quoted, "quoted", "quoted", kJsonNumberInString),
                           field(&R::Opt, "opt", "opt"), field(&R::Ints, "ints", "ints"),
                           field(&R::Names, "names", "names"), field(&R::Ref, "ref", "ref"),
                           field(&R::Held, "held", "held"), field(&R::Free, "free", "free"),
                           field(&R::Vars, "vars", "vars"), field(&R::YamlOnly, "", "yaml_only"));
  }
};

template <>
struct Schema<codectest::Influx> {
  static constexpr auto fields() {
    using R = codectest::Influx;
    return std::make_tuple(field(&R::Token, "token", "token"), field(&R::Host, "host", "host"));
  }
};

template <>
struct Schema<codectest::Topics> {
  static constexpr auto fields() {
    using R = codectest::Topics;
    // The flag belongs to the entry, not the type: the same optional<Inner> under "ref" in Flat
    // carries none.
    return std::make_tuple(field(&R::Pose, "pose", "pose", kOmitEmpty),
                           field(&R::Battery, "battery", "battery", kOmitEmpty));
  }
};

template <>
struct Schema<codectest::Robot> {
  static constexpr auto fields() {
    using R = codectest::Robot;
    // kOmitEmptyYaml does not affect JSON, where unset topics and variables are written as null,
    // while unset map_offsets vanishes through kOmitEmpty.
    return std::make_tuple(field(&R::UUID, "uuid", "uuid"), field(&R::Token, "token", "token"),
                           field(&R::Topic, "topics", "topics", kOmitEmptyYaml),
                           field(&R::Offsets, "map_offsets", "map_offsets", kOmitEmpty),
                           field(&R::Variables, "variables", "variables", kOmitEmptyYaml));
  }
};

template <>
struct Schema<codectest::Fleet> {
  static constexpr auto fields() {
    using R = codectest::Fleet;
    // An empty uuid still appears in JSON as "uuid":"", since its flag concerns YAML only.
    return std::make_tuple(field(&R::UUID, "uuid", "uuid", kOmitEmptyYaml),
                           field(&R::Name, "fleet", "fleet"),
                           field(&R::Topics, "topics", "topics", kOmitEmptyYaml),
                           field(&R::Robots, "vehicles", "vehicles"),
                           field(&R::InfluxDetails, "influx_details", "influx_details"),
                           field(&R::Variables, "variables", "variables"),
                           field(&R::Integration, "integration_type", "integration_type"));
  }
};

template <>
struct Schema<codectest::Point> {
  static constexpr auto fields() {
    using R = codectest::Point;
    // The coordinate keys differ between the forms, so a schedule round trip also depends on the
    // YAML names being used in both directions.
    return std::make_tuple(field(&R::UUID, "uuid", "uuid"), field(&R::X, "x", "x_coordinate"),
                           field(&R::Y, "y", "y_coordinate"));
  }
};

template <>
struct Schema<codectest::Subtask> {
  static constexpr auto fields() {
    using R = codectest::Subtask;
    return std::make_tuple(field(&R::Index, "index", "index"),
                           field(&R::IndoorPoint, "indoor_point", "indoor_point"));
  }
};

template <>
struct Schema<codectest::Preset> {
  static constexpr auto fields() {
    using R = codectest::Preset;
    return std::make_tuple(field(&R::Title, "title", "title"),
                           field(&R::AutoConfirm, "auto_confirmation", "auto_confirmation"),
                           field(&R::Subtasks, "subtasks", "subtasks"));
  }
};

template <>
struct Schema<codectest::Schedule> {
  static constexpr auto fields() {
    using R = codectest::Schedule;
    return std::make_tuple(
        field(&R::UUID, "uuid", "uuid"), field(&R::WeekDays, "week_days", "week_days"),
        field(&R::Vehicle, "vehicle", "vehicle"), field(&R::Task, "task_preset", "task_preset"));
  }
};

template <>
struct Schema<codectest::MapDesc> {
  static constexpr auto fields() {
    using R = codectest::MapDesc;
    // Flags combine with |. With both set, omission looks at the number and not at its quoted
    // text: 0 is dropped, 0.05f becomes "0.05". The last entry has only the quoting flag, so its
    // zero is written as "0".
    return std::make_tuple(
        field(&R::Image, "image_dir", "image", kOmitEmptyJson),
        field(&R::Mode, "mode", "mode", kOmitEmptyJson),
        field(&R::Resolution, "resolution", "resolution", kOmitEmptyJson | kJsonNumberInString),
        field(&R::Origin, "origin", "origin", kOmitEmptyJson),
        field(&R::Negate, "negate", "negate", kOmitEmptyJson),
        field(&R::Occupied, "occupied_thresh", "occupied_thresh",
              kOmitEmptyJson | kJsonNumberInString),
        field(&R::Version, "version", "version", kOmitEmptyJson),
        field(&R::OriginX, "origin_x", "", kJsonNumberInString));
  }
};

template <>
struct Schema<codectest::Holder> {
  static constexpr auto fields() {
    using R = codectest::Holder;
    return std::make_tuple(field(&R::Text, "text", "text"), field(&R::More, "more", "more"));
  }
};

template <>
struct Schema<codectest::Texts> {
  static constexpr auto fields() {
    using R = codectest::Texts;
    // Version is the only member here that is not text, directly or through Holder.
    return std::make_tuple(field(&R::Top, "top", "top"), field(&R::Items, "items", "items"),
                           field(&R::Nested, "nested", "nested"),
                           field(&R::Version, "version", "version"));
  }
};

template <>
struct Schema<codectest::Singles> {
  static constexpr auto fields() {
    return std::make_tuple(field(&codectest::Singles::Values, "values", "values"));
  }
};

}  // namespace orvel::codec
