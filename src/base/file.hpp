#pragma once
// Files are written whole or not at all: a temporary file in the target's directory, created with
// its final mode, is written, synced and renamed over the target. Until commit() the target is
// untouched; a file that is never committed is removed.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/owned.hpp"

namespace orvel::base {

// Which step of a replacement failed, so callers can report the message of that step:
// Open covers creating the temporary file and renaming it over the target, Write covers
// writing and syncing the bytes.
enum class WriteStage { Open, Write };

struct WriteFailure {
  WriteStage stage;
  Error cause;
};

// What a replaced file's mode becomes. Whichever applies, a symbolic link at the target is
// replaced by a regular file that takes nothing from what the link points at, and when the tool
// runs as root a replaced regular file keeps its owner and group, as truncating it would.
enum class ExistingMode {
  // Its own permission bits: an operator who changed them meant it.
  Keep,
  // Its bits for owner and group, never one for others: the file holds a secret.
  Secret,
  // The mode of a new file: the file must stay exactly that private.
  Reset,
};

// While it is open, the temporary file is removed if SIGINT, SIGTERM or SIGHUP ends the process.
// After the rename the directory is synced too, so that the new name survives a power cut.
//
// A run that finds nothing new must change nothing: when the target already holds the same bytes
// with the mode, owner and group the replacement would get, commit() leaves it alone (same inode,
// same modification time) and drops the temporary file. The bytes are compared as they are
// written, and written to the temporary file only from the first one that differs (what came
// before it is copied from the target then), so that such a run writes nothing at all.
class AtomicFile {
 public:
  // A new target gets newFileMode (before the umask); an existing one keeps its mode as told.
  static Result<AtomicFile> create(const std::string& target, mode_t newFileMode,
                                   ExistingMode existing = ExistingMode::Keep);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();

  // What tells whether the target's bytes changed: which file it is, its size, and the times
  // its content and its inode last changed.
  struct TargetState {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified = 0;  // nanoseconds
    int64_t changed = 0;   // nanoseconds
    nlink_t links = 0;
  };

  int fd() const { return fd_.get(); }
  const std::string& target() const { return target_; }
  const std::string& tempPath() const { return temp_; }

  Status write(std::string_view data);
  // Syncs, closes and renames over the target, then syncs the directory. A failed directory sync
  // is a Write failure, although the target has been replaced by then. A target that already
  // equals the new file is kept as it is (kept() tells).
  std::optional<WriteFailure> commit();
  bool kept() const { return kept_; }
  // The target was renamed over, even if a later step (the directory's sync) failed.
  bool replacedTarget() const { return replaced_; }
  // Removes the temporary file; the target stays as it was.
  void discard();

 private:
  AtomicFile(std::string target, std::string temp, UniqueFd fd, int signalCleanup)
      : target_(std::move(target)),
        temp_(std::move(temp)),
        fd_(std::move(fd)),
        signalCleanup_(signalCleanup) {}
  void startComparing();
  bool sameAsTarget(std::string_view data);
  bool sameFileAsTarget() const;
  Status stopComparing();

  std::string target_;
  std::string temp_;
  UniqueFd fd_;
  int signalCleanup_ = -1;
  bool kept_ = false;
  bool replaced_ = false;
  // While everything written equals the start of the target: the target, open for reading, as
  // it was when opened, and how much was written. The temporary file is still empty then.
  UniqueFd targetFd_;
  TargetState targetState_;
  off_t written_ = 0;
  bool differs_ = false;  // a byte written was found to differ from the target's
};

// Replaces the file at path with data, atomically.
std::optional<WriteFailure> replaceFile(const std::string& path, std::string_view data,
                                        mode_t newFileMode,
                                        ExistingMode existing = ExistingMode::Keep);

// Permission bits as four octal digits: "0600".
std::string modeText(mode_t mode);

// Reads a whole file.
Result<std::string> readFile(const std::string& path);

// Reads a whole regular file (a symbolic link is followed) of at most maxBytes. Anything else
// fails without reading or waiting: a FIFO would block for ever, a device or a huge sparse file
// would be read until memory runs out.
Result<std::string> readRegularFile(const std::string& path, size_t maxBytes);

// errno as a message, the way the C library words it ("open /x: No such file or directory").
Error systemError(std::string_view op, std::string_view path, int err);

}  // namespace orvel::base
