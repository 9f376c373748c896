/*
 * Declares plain records for scheduled tasks and the field tables through which the codec reads
 * and writes them. The nested form runs from ScheduledTask to an optional vehicle and an optional
 * preset, whose subtasks each hold an indoor point. The flat form keeps parallel lists of texts
 * instead. The structs check nothing themselves, so whoever uses a decoded task has to judge its
 * values.
 */
#pragma once
// The fleet's task schedules, in the two formats the service offers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/schema.hpp"
#include "models/indoor.hpp"

namespace orvel::models {

struct TaskVehicle {
  std::string UUID;
  std::string VerboseName;
};

struct SubtaskPreset {
  int32_t Index = 0;
  // The models:: prefix is needed because the member has the type's own name, and an unqualified
  // IndoorPoint would change meaning inside the struct.
  models::IndoorPoint IndoorPoint;
};

struct TaskPreset {
  std::string UUID;
  std::string Slug;
  std::string Title;
  bool AutoConfirmation = false;
  std::vector<SubtaskPreset> Subtasks;
};

struct ScheduledTask {
  std::string UUID;
  std::string Name;
  std::string Time;
  std::vector<int32_t> WeekDays;
  std::string Cron;
  // Optional, so a task without a vehicle stays distinct from one whose vehicle has empty texts;
  // test it before reading.
  std::optional<TaskVehicle> Vehicle;
  // Qualified for the same reason as IndoorPoint above: member and type share a name.
  std::optional<models::TaskPreset> TaskPreset;
};

// The flat "smach" form: lists of texts passed on as received.
struct SmachScheduledTask {
  // An absent list stays distinct from an empty one. The eight lists are independent, so code that
  // walks them side by side has to look at the size of each.
  std::optional<std::vector<std::string>> Time;
  std::optional<std::vector<std::string>> PositionX;
  std::optional<std::vector<std::string>> PositionY;
  std::optional<std::vector<std::string>> QuaternionX;
  std::optional<std::vector<std::string>> QuaternionY;
  std::optional<std::vector<std::string>> QuaternionZ;
  std::optional<std::vector<std::string>> QuaternionW;
  std::optional<std::vector<std::string>> Functions;
};

}  // namespace orvel::models

// The tables stand outside orvel::models because a specialization must be declared in a namespace
// that encloses its template, here orvel::codec. Each must also come before the first use of that
// Schema.
template <>
struct orvel::codec::Schema<orvel::models::TaskVehicle> {
  static constexpr auto fields() {
    using R = orvel::models::TaskVehicle;
    return std::make_tuple(codec::field(&R::UUID, "uuid", "uuid"),
                           codec::field(&R::VerboseName, "verbose_name", "verbose_name"));
  }
};

template <>
struct orvel::codec::Schema<orvel::models::SubtaskPreset> {
  static constexpr auto fields() {
    using R = orvel::models::SubtaskPreset;
    return std::make_tuple(codec::field(&R::Index, "index", "index"),
                           codec::field(&R::IndoorPoint, "indoor_point", "indoor_point"));
  }
};

template <>
struct orvel::codec::Schema<orvel::models::TaskPreset> {
  static constexpr auto fields() {
    using R = orvel::models::TaskPreset;
    // A new member of the struct reaches the codec only once it has an entry here as well.
    return std::make_tuple(
        codec::field(&R::UUID, "uuid", "uuid"), codec::field(&R::Slug, "slug", "slug"),
        codec::field(&R::Title, "title", "title"),
        codec::field(&R::AutoConfirmation, "auto_confirmation", "auto_confirmation"),
        codec::field(&R::Subtasks, "subtasks", "subtasks"));
  }
};

template <>
struct orvel::codec::Schema<orvel::models::ScheduledTask> {
  static constexpr auto fields() {
    using R = orvel::models::ScheduledTask;
    return std::make_tuple(
        codec::field(&R::UUID, "uuid", "uuid"), codec::field(&R::Name, "name", "name"),
        codec::field(&R::Time, "time", "time"),
        codec::field(&R::WeekDays, "week_days", "week_days"),
        codec::field(&R::Cron, "cron", "cron"), codec::field(&R::Vehicle, "vehicle", "vehicle"),
        codec::field(&R::TaskPreset, "task_preset", "task_preset"));
  }
};

template <>
struct orvel::codec::Schema<orvel::models::SmachScheduledTask> {
  static constexpr auto fields() {
    using R = orvel::models::SmachScheduledTask;
    // These keys are capitalised and underscored, unlike the nested form's: PositionX is
    // "Position_X". The strings fix the format, so renaming a member leaves it unchanged, but
    // editing a string does not.
    return std::make_tuple(codec::field(&R::Time, "Time", ""),
                           codec::field(&R::PositionX, "Position_X", ""),
                           codec::field(&R::PositionY, "Position_Y", ""),
                           codec::field(&R::QuaternionX, "Quaternion_X", ""),
                           codec::field(&R::QuaternionY, "Quaternion_Y", ""),
                           codec::field(&R::QuaternionZ, "Quaternion_Z", ""),
                           codec::field(&R::QuaternionW, "Quaternion_W", ""),
                           codec::field(&R::Functions, "Functions", ""));
  }
};
