#pragma once
// What each command reports with -json: one object on standard output, declared here once per
// command as a field table. Every object starts with the same head; SchemaVersion is raised on any
// change that an existing reader would misread (a key removed, renamed or given another type).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "codec/schema.hpp"

namespace orvel::base {
class ChangeList;
}

namespace orvel::models {

inline constexpr int32_t kResultSchemaVersion = 1;

// One change a dry run found: a file ("created", "updated", "unchanged", with its diff) or
// another effect ("enrol", "clone", "update", "post", "upload", "download", ...).
struct ChangeEntry {
  std::string Path;
  std::string Action;
  std::string Diff;
  std::string Summary;  // the report's line for it
};

struct ResultHead {
  int32_t SchemaVersion = kResultSchemaVersion;
  std::string Command;
  bool Ok = false;
  // A file, a directory or a repository on this machine was changed, or a map was uploaded.
  bool Changed = false;
  std::optional<std::string> Error;  // the message the command prints; absent on success
  // Only with -dry-run: every change the run would make ("changed" is then the prediction).
  std::optional<std::vector<ChangeEntry>> Changes;
  // The next step after a failure, as printed on standard error; absent when there is none.
  std::string Hint;
};

// A file the command wrote. Result: "written", or "unchanged" when the file already held these
// bytes with the right mode and was left as it was.
struct FileResult {
  std::string Path;
  std::string Result;
  std::string Mode;  // octal permission bits of the file in place, "0600"
};

struct InitResult : ResultHead {
  std::string System;  // the enrolled system's identifier
  std::string Fleet;
};

struct VerifyResult : ResultHead {
  std::string Status;
};

// One step of setup. Step: "device-configuration", "agent-repo", "config-directory", "file" or
// "posted". Result: "written"/"unchanged" for files, "cloned"/"updated"/"unchanged" for the
// repository, "created" for the directory, "posted" for the configuration sent back.
struct SetupStep {
  std::string Step;
  std::string Result;
  std::string Path;
  std::string Mode;
  std::string Commit;
};

struct SetupResult : ResultHead {
  std::string IntegrationType;
  std::vector<SetupStep> Steps;
};

struct MapsResult : ResultHead {
  std::string Mode;     // "up" or "down"
  std::string Version;  // the map's version as the service holds it (down)
  std::string Image;    // the image sent (up)
  bool UpToDate = false;
  std::vector<FileResult> Files;
};

struct PullSchedulesResult : ResultHead {
  std::string Format;
  std::string File;
  int32_t Schedules = 0;
  bool BytesChanged = false;
};

struct DoctorCheckResult {
  std::string Id;
  std::string Description;
  std::string Result;  // "ok", "warning", "failed", "skipped"
  std::string Detail;
  std::string Hint;
};

struct DoctorSummary {
  int32_t Ok = 0;
  int32_t Warnings = 0;
  int32_t Failed = 0;
  int32_t Skipped = 0;
};

struct DoctorResult : ResultHead {
  std::vector<DoctorCheckResult> Checks;
  DoctorSummary Summary;
};

// help and legal.
struct TextResult : ResultHead {
  std::string Text;
};

struct VersionResult : ResultHead {
  std::string Version;
  std::string Commit;
};

// The files the change list committed (or would) since the last call, as the result lists them.
std::vector<FileResult> TakeFileResults(base::ChangeList& changes);

// The head's changed flag and, in a dry run, its changes, from the run's change list.
void FinishHead(ResultHead& head, const base::ChangeList& changes);

// The texts the commands print for a person (the help text, the verification status, the
// doctor's findings) as the terminal shows them, control characters escaped: a reader of the
// object that prints them gets no control sequence from the service either.
template <class R>
void EscapeForTerminal(R&) {}
void EscapeForTerminal(struct TextResult& result);
void EscapeForTerminal(struct VerifyResult& result);
void EscapeForTerminal(struct DoctorResult& result);

// The head's fields, first in every command's table.
template <class R>
constexpr auto resultHeadFields() {
  using H = ResultHead;
  return std::make_tuple(
      codec::field(static_cast<int32_t R::*>(&H::SchemaVersion), "schema_version", ""),
      codec::field(static_cast<std::string R::*>(&H::Command), "command", ""),
      codec::field(static_cast<bool R::*>(&H::Ok), "ok", ""),
      codec::field(static_cast<bool R::*>(&H::Changed), "changed", ""),
      codec::field(static_cast<std::optional<std::string> R::*>(&H::Error), "error", "",
                   codec::kOmitEmptyJson),
      codec::field(static_cast<std::optional<std::vector<ChangeEntry>> R::*>(&H::Changes),
                   "changes", "", codec::kOmitAbsentJson),
      codec::field(static_cast<std::string R::*>(&H::Hint), "hint", "", codec::kOmitEmptyJson));
}

}  // namespace orvel::models

template <>
struct orvel::codec::Schema<orvel::models::ChangeEntry> {
  static constexpr auto fields() {
    using R = models::ChangeEntry;
    return std::make_tuple(codec::field(&R::Path, "path", ""),
                           codec::field(&R::Action, "action", ""),
                           codec::field(&R::Diff, "diff", "", codec::kOmitEmptyJson),
                           codec::field(&R::Summary, "summary", ""));
  }
};

template <>
struct orvel::codec::Schema<orvel::models::ResultHead> {
  static constexpr auto fields() { return models::resultHeadFields<models::ResultHead>(); }
};

template <>
struct orvel::codec::Schema<orvel::models::FileResult> {
  static constexpr auto fields() {
    using R = models::FileResult;
    return std::make_tuple(codec::field(&R::Path, "path", ""),
                           codec::field(&R::Result, "result", ""),
                           codec::field(&R::Mode, "mode", ""));
  }
};

template <>
struct orvel::codec::Schema<orvel::models::InitResult> {
  static constexpr auto fields() {
    using R = models::InitResult;
    return std::tuple_cat(models::resultHeadFields<R>(),
                          std::make_tuple(codec::field(&R::System, "system", ""),
                                          codec::field(&R::Fleet, "fleet", "")));
  }
};

template <>
struct orvel::codec::Schema<orvel::models::VerifyResult> {
  static constexpr auto fields() {
    using R = models::VerifyResult;
    return std::tuple_cat(models::resultHeadFields<R>(),
                          std::make_tuple(codec::field(&R::Status, "status", "")));
  }
};

template <>
struct orvel::codec::Schema<orvel::models::SetupStep> {
  static constexpr auto fields() {
    using R = models::SetupStep;
    return std::make_tuple(codec::field(&R::Step, "step", ""),
                           codec::field(&R::Result, "result", ""),
                           codec::field(&R::Path, "path", "", codec::kOmitEmptyJson),
                           codec::field(&R::Mode, "mode", "", codec::kOmitEmptyJson),
                           codec::field(&R::Commit, "commit", "", codec::kOmitEmptyJson));
  }
};

template <>
struct orvel::codec::Schema<orvel::models::SetupResult> {
  static constexpr auto fields() {
    using R = models::SetupResult;
    return std::tuple_cat(models::resultHeadFields<R>(),
                          std::make_tuple(codec::field(&R::IntegrationType, "integration_type", ""),
                                          codec::field(&R::Steps, "steps", "")));
  }
};

template <>
struct orvel::codec::Schema<orvel::models::MapsResult> {
  static constexpr auto fields() {
    using R = models::MapsResult;
    return std::tuple_cat(
        models::resultHeadFields<R>(),
        std::make_tuple(
            codec::field(&R::Mode, "mode", ""), codec::field(&R::Version, "version", ""),
            codec::field(&R::Image, "image", "", codec::kOmitEmptyJson),
            codec::field(&R::UpToDate, "up_to_date", ""), codec::field(&R::Files, "files", "")));
  }
};

template <>
struct orvel::codec::Schema<orvel::models::PullSchedulesResult> {
  static constexpr auto fields() {
    using R = models::PullSchedulesResult;
    return std::tuple_cat(
        models::resultHeadFields<R>(),
        std::make_tuple(codec::field(&R::Format, "format", ""), codec::field(&R::File, "file", ""),
                        codec::field(&R::Schedules, "schedules", ""),
                        codec::field(&R::BytesChanged, "bytes_changed", "")));
  }
};

template <>
struct orvel::codec::Schema<orvel::models::DoctorCheckResult> {
  static constexpr auto fields() {
    using R = models::DoctorCheckResult;
    return std::make_tuple(
        codec::field(&R::Id, "id", ""), codec::field(&R::Description, "description", ""),
        codec::field(&R::Result, "result", ""), codec::field(&R::Detail, "detail", ""),
        codec::field(&R::Hint, "hint", ""));
  }
};

template <>
struct orvel::codec::Schema<orvel::models::DoctorSummary> {
  static constexpr auto fields() {
    using R = models::DoctorSummary;
    return std::make_tuple(
        codec::field(&R::Ok, "ok", ""), codec::field(&R::Warnings, "warnings", ""),
        codec::field(&R::Failed, "failed", ""), codec::field(&R::Skipped, "skipped", ""));
  }
};

template <>
struct orvel::codec::Schema<orvel::models::DoctorResult> {
  static constexpr auto fields() {
    using R = models::DoctorResult;
    return std::tuple_cat(models::resultHeadFields<R>(),
                          std::make_tuple(codec::field(&R::Checks, "checks", ""),
                                          codec::field(&R::Summary, "summary", "")));
  }
};

template <>
struct orvel::codec::Schema<orvel::models::TextResult> {
  static constexpr auto fields() {
    using R = models::TextResult;
    return std::tuple_cat(models::resultHeadFields<R>(),
                          std::make_tuple(codec::field(&R::Text, "text", "")));
  }
};

template <>
struct orvel::codec::Schema<orvel::models::VersionResult> {
  static constexpr auto fields() {
    using R = models::VersionResult;
    return std::tuple_cat(models::resultHeadFields<R>(),
                          std::make_tuple(codec::field(&R::Version, "version", ""),
                                          codec::field(&R::Commit, "commit", "")));
  }
};
