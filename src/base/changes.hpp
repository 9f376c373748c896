#pragma once
// A command first works out what it changes, then hands every change to the change list, which
// either carries it out (a run) or only records it (a dry run, -dry-run): files with their new
// bytes, and the effects that are not files (an enrolment, a clone, a post to the service). The
// list also knows what the run changed, for the result's "changed".

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/owned.hpp"

namespace orvel::base {

// One change, as a dry run reports it.
struct PlannedChange {
  std::string path;  // the file or directory; empty for an effect on the service alone
  // Files: "created", "updated" or "unchanged". Other effects: "enrol", "create-directory",
  // "clone", "update", "post", "upload", "download".
  std::string action;
  std::string diff;  // unified diff of a text file, secrets masked; empty otherwise
  std::string line;  // what a person reads, "would clone <address> into <dir>"
  bool changes = false;
};

// A file the command wrote (a run) or would write (a dry run).
struct FileWrite {
  std::string path;
  bool replaced = false;  // false: the file already held these bytes and mode
  mode_t mode = 0;        // permission bits of the file in place (or as it would be)
  // A dry run's prediction: "created", "updated" or "unchanged"; null in a run.
  const char* planned = nullptr;
};

// A file written as its bytes arrive: in a run the temporary file of an AtomicFile; in a dry run
// a comparison with the file in place, the bytes kept only as far as a diff may show them.
class StagedFile {
 public:
  StagedFile(StagedFile&&) noexcept = default;
  StagedFile& operator=(StagedFile&&) = delete;

  Status write(std::string_view data);
  // The temporary file's descriptor in a run, -1 in a dry run.
  int fd() const { return file_ ? file_->fd() : -1; }
  const std::string& target() const { return target_; }

 private:
  friend class ChangeList;
  explicit StagedFile(AtomicFile file);
  StagedFile(std::string target, mode_t mode);

  std::string target_;
  std::optional<AtomicFile> file_;
  // Dry run: the file in place, read alongside, and the new bytes while they are few.
  UniqueFd targetFd_;
  bool exists_ = false;
  bool differs_ = false;
  mode_t mode_ = 0;  // the mode the file would have
  mode_t oldMode_ = 0;
  uint64_t size_ = 0;
  std::string head_;
};

class ChangeList {
 public:
  explicit ChangeList(bool dryRun) : dryRun_(dryRun) {}

  bool dryRun() const { return dryRun_; }
  // Something on this machine changed (or, in a dry run, would change).
  bool changed() const { return changed_; }
  void markChanged() { changed_ = true; }

  // A value that no diff may show: a token, a password, a key. Values of keys that name a secret
  // ("token", "password", ...) are masked too, whatever they are.
  void addSecret(std::string_view value);

  // The whole new bytes of a file, written at once (a run) or compared (a dry run).
  std::optional<WriteFailure> replaceFile(const std::string& path, std::string_view data,
                                          mode_t newFileMode,
                                          ExistingMode existing = ExistingMode::Keep);
  // A file whose bytes arrive in pieces; commit() then replaces (or compares) it whole. A staged
  // file that is never committed changes nothing.
  Result<StagedFile> stage(const std::string& path, mode_t newFileMode,
                           ExistingMode existing = ExistingMode::Keep);
  std::optional<WriteFailure> commit(StagedFile& file);

  // An effect other than a file's bytes. A run carries it out (true: the caller does it now); a
  // dry run records line and returns false. changes: whether it changes this machine.
  bool carryOut(std::string action, std::string path, std::string line, bool changes);
  // A file whose new bytes a dry run does not fetch (a map image): created or updated.
  bool carryOutFile(const std::string& path, mode_t newFileMode, std::string line);

  // The files written (or that would be) since the last call, in order.
  std::vector<FileWrite> takeWrites() { return std::exchange(writes_, {}); }
  const std::vector<PlannedChange>& planned() const { return planned_; }

  // A dry run's report for a person: one line per change, each text file's diff after it.
  std::string report() const;

 private:
  void recordFile(const std::string& path, bool replaced, mode_t mode);
  void plan(StagedFile& file);
  std::string masked(std::string_view text) const;

  bool dryRun_;
  bool changed_ = false;
  std::vector<std::string> secrets_;
  std::vector<FileWrite> writes_;
  std::vector<PlannedChange> planned_;
};

// The mode a file at path gets when it is replaced (or created) with these rules.
mode_t modeAfterReplace(const std::string& path, mode_t newFileMode, ExistingMode existing);

}  // namespace orvel::base
