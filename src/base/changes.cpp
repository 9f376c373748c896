/*
 * Puts file replacements through a staged file that either writes to an atomic temporary file or,
 * in a dry run, compares the incoming bytes with the file in place. The order is stage, any number
 * of writes, then one commit, which replaces the target or hands over to plan for the prediction.
 * Both paths end in the same list of writes and the same changed flag, so callers need no branch
 * of their own. Diffs are built from masked text, and the report joins the planned changes in the
 * order they were recorded.
 */
#include "base/changes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/diff.hpp"
#include "base/text.hpp"

namespace orvel::base {

namespace {

// How much of a file a dry run keeps to show as a diff; a larger file is reported without one.
constexpr size_t kDiffLimit = size_t{1} << 20;
constexpr std::string_view kMask = "<redacted>";

// Key names whose values are secrets wherever they appear: "token", "access_token",
// "password", "PrivateKey", "secret", ...
bool namesSecret(std::string_view key) {
  // Lowercasing first lets "PrivateKey" match "private". The match is by substring, so
  // "token_count" counts as a secret too. The cast to unsigned char is needed because tolower is
  // undefined for negative values.
  std::string lower;
  for (const char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string_view word :
       {"token", "password", "passwd", "secret", "private", "credential", "apikey", "api_key"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// A line "key: value" (YAML) or "\"key\": value" (JSON) whose key names a secret, with its value
// masked; other lines unchanged.
std::string maskKeyedValue(std::string_view line) {
  // Skipping dashes as well as blanks reaches the key of a YAML list item: "- token: abc" becomes
  // "- token: <redacted>".
  size_t start = line.find_first_not_of(" \t-");
  if (start == std::string_view::npos) return std::string(line);
  const bool quoted = line[start] == '"' || line[start] == '\'';
  const size_t keyStart = quoted ? start + 1 : start;
  const size_t keyEnd = quoted ? line.find(line[start], keyStart) : line.find(':', keyStart);
  if (keyEnd == std::string_view::npos) return std::string(line);
  const size_t colon = line.find(':', keyEnd);
  // Only blanks may stand between a quoted key's closing quote and the colon; otherwise the quoted
  // part is not a key and the line stays as it is.
  if (colon == std::string_view::npos ||
      line.find_first_not_of(" \t", quoted ? keyEnd + 1 : keyEnd) != colon) {
    return std::string(line);
  }
  if (!namesSecret(line.substr(keyStart, keyEnd - keyStart))) return std::string(line);
  const size_t value = line.find_first_not_of(" \t", colon + 1);
  // A key whose value follows on the next lines (a block) has nothing here to mask.
  if (value == std::string_view::npos || line[value] == '|' || line[value] == '>' ||
      line[value] == '{' || line[value] == '[') {
    return std::string(line);
  }
  std::string out(line.substr(0, value));
  out += kMask;
  // Keeps the JSON separator, so "\"token\": \"x\"," ends in "<redacted>,".
  if (line.back() == ',') out += ',';
  return out;
}

bool isText(std::string_view bytes) { return bytes.find('\0') == std::string_view::npos; }

}  // namespace

// The path is read before the file is moved from because target_ is declared ahead of file_;
// swapping the members would reverse that.
StagedFile::StagedFile(AtomicFile file) : target_(file.target()), file_(std::move(file)) {}

StagedFile::StagedFile(std::string target, mode_t mode) : target_(std::move(target)), mode_(mode) {
  struct stat st {};
  // A target that lstat cannot see leaves exists_ false, which plan reports as created.
  if (::lstat(target_.c_str(), &st) != 0) return;
  exists_ = true;
  oldMode_ = st.st_mode & 07777;
  // Whatever is not a regular file is replaced by one.
  if (!S_ISREG(st.st_mode)) {
    differs_ = true;
    return;
  }
  targetFd_.reset(::open(target_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // A file that cannot be opened cannot be shown equal, so it counts as different.
  if (!targetFd_) differs_ = true;
}

Status StagedFile::write(std::string_view data) {
  if (file_) return file_->write(data);
  size_ += data.size();
  // Keeps at most one byte more than the limit. The size check also stops the subtraction from
  // wrapping once head_ is full.
  if (head_.size() <= kDiffLimit) head_.append(data.substr(0, kDiffLimit + 1 - head_.size()));
  // The file in place is read alongside, as far as it still matches.
  std::string old(data.size(), '\0');
  // The descriptor keeps its offset between calls, so each piece is compared with the bytes that
  // follow the previous one. Short reads just go round again, and after the first difference
  // nothing more is read.
  while (!differs_ && targetFd_ && !data.empty()) {
    const ssize_t n = ::read(targetFd_.get(), old.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes read means the old file ends before the new one, which is a difference as well.
    if (n <= 0 || std::memcmp(old.data(), data.data(), static_cast<size_t>(n)) != 0) {
      differs_ = true;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

void ChangeList::addSecret(std::string_view value) {
  // Short values would mask ordinary words.
  if (value.size() >= 4) secrets_.emplace_back(value);
}

std::string ChangeList::masked(std::string_view text) const {
  std::string out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string line = maskKeyedValue(text.substr(0, end));
    for (const std::string& secret : secrets_) {
      // The search resumes behind the inserted mask. A secret such as "redacted" occurs in the
      // mask itself and would otherwise be found again without end.
      for (size_t at = line.find(secret); at != std::string::npos;
           at = line.find(secret, at + kMask.size())) {
        line.replace(at, secret.size(), kMask);
      }
    }
    out += line;
    if (end == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(end + 1);
  }
  return out;
}

void ChangeList::recordFile(const std::string& path, bool replaced, mode_t mode) {
  writes_.push_back({path, replaced, mode});
  // The flag is only ever raised here, so a later unchanged file cannot hide an earlier change.
  changed_ |= replaced;
}

std::optional<WriteFailure> ChangeList::replaceFile(const std::string& path, std::string_view data,
                                                    mode_t newFileMode, ExistingMode existing) {
  auto file = stage(path, newFileMode, existing);
  if (!file) return WriteFailure{WriteStage::Open, file.error()};
  if (auto st = file->write(data); !st) return WriteFailure{WriteStage::Write, st.error()};
  return commit(*file);
}

Result<StagedFile> ChangeList::stage(const std::string& path, mode_t newFileMode,
                                     ExistingMode existing) {
  if (!dryRun_) {
    auto file = AtomicFile::create(path, newFileMode, existing);
    if (!file) return file.error();
    return StagedFile(std::move(*file));
  }
  struct stat st {};
  // What the real run would refuse at once, the dry run refuses too.
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return systemError("open", path, EISDIR);
  }
  return StagedFile(path, modeAfterReplace(path, newFileMode, existing));
}

std::optional<WriteFailure> ChangeList::commit(StagedFile& file) {
  if (file.file_) {
    AtomicFile& atomic = *file.file_;
    auto failure = atomic.commit();
    // A commit can report a failure after the target was already replaced; the write is recorded
    // then too, so that the result still says something changed.
    if (!failure || atomic.replacedTarget()) {
      struct stat st {};
      const mode_t mode = ::lstat(file.target_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
      recordFile(file.target_, !atomic.kept(), mode);
    }
    return failure;
  }
  plan(file);
  return std::nullopt;
}

void ChangeList::plan(StagedFile& file) {
  // Bytes of the file in place that the new ones did not reach make it differ too.
  if (!file.differs_ && file.targetFd_) {
    // Three new bytes "abc" over an old "abcd" match throughout the writes; this read finds the
    // "d". A read error also counts as a difference.
    char extra = 0;
    ssize_t n;
    while ((n = ::read(file.targetFd_.get(), &extra, 1)) < 0 && errno == EINTR) {
    }
    if (n != 0) file.differs_ = true;
  }
  const bool sameBytes = file.exists_ && !file.differs_;
  // A mode change alone is an update: equal bytes going from 0644 to 0600 give a line with both
  // modes and no diff.
  const bool replaced = !sameBytes || file.oldMode_ != file.mode_;
  PlannedChange change;
  change.path = file.target_;
  change.action = !file.exists_ ? "created" : replaced ? "updated" : "unchanged";
  change.changes = replaced;
  change.line = !file.exists_ ? "would create " + escapeForTerminal(file.target_)
                : replaced    ? "would update " + escapeForTerminal(file.target_)
                              : "unchanged " + escapeForTerminal(file.target_);
  if (replaced && file.exists_ && file.oldMode_ != file.mode_) {
    change.line += " (mode " + modeText(file.oldMode_) + " -> " + modeText(file.mode_) + ")";
  }
  if (!sameBytes) {
    std::string old;
    if (file.exists_) {
      auto text = readRegularFile(file.target_, kDiffLimit);
      if (text) old = std::move(*text);
    }
    const bool small = file.size_ <= kDiffLimit && old.size() <= kDiffLimit;
    if (!small) {
      change.line += " (" + std::to_string(file.size_) + " bytes, too large to show)";
    } else if (!isText(file.head_) || !isText(old)) {
      change.line += " (binary)";
    } else {
      // At this size head_ holds all the new bytes. Masking both sides before comparing keeps
      // secrets out of the diff, and two different tokens under the same key become equal lines.
      change.diff = unifiedDiff(masked(old), masked(file.head_), file.target_, file.target_);
      if (change.diff.empty()) change.line += " (only masked values differ)";
    }
  }
  const char* planned = !file.exists_ ? "created" : replaced ? "updated" : "unchanged";
  planned_.push_back(std::move(change));
  recordFile(file.target_, replaced, file.mode_);
  // Relies on recordFile having just appended this file's entry. The pointer refers to a string
  // literal, so it outlives the change moved away above.
  writes_.back().planned = planned;
}

bool ChangeList::carryOut(std::string action, std::string path, std::string line, bool changes) {
  if (!dryRun_) return true;
  planned_.push_back({std::move(path), std::move(action), {}, std::move(line), changes});
  // An effect on the service alone is listed without raising the flag.
  changed_ |= changes;
  return false;
}

bool ChangeList::carryOutFile(const std::string& path, mode_t newFileMode, std::string line) {
  if (!dryRun_) return true;
  struct stat st {};
  const char* action = ::lstat(path.c_str(), &st) == 0 ? "updated" : "created";
  // The new bytes are unknown here, so the file is counted as changed even if it might turn out
  // equal.
  planned_.push_back({path, action, {}, std::move(line), true});
  writes_.push_back({path, true, modeAfterReplace(path, newFileMode, ExistingMode::Keep), action});
  changed_ = true;
  return false;
}

std::string ChangeList::report() const {
  std::string out;
  for (const PlannedChange& change : planned_) {
    // The line goes out as it stands; plan has already escaped the paths in its own.
    out += change.line + "\n";
    // The diff's lines come from files and the service: shown escaped, line by line.
    std::string_view diff = change.diff;
    while (!diff.empty()) {
      const size_t end = diff.find('\n');
      out += escapeForTerminal(diff.substr(0, end)) + "\n";
      if (end == std::string_view::npos) break;
      diff.remove_prefix(end + 1);
    }
  }
  out += changed_ ? "dry run: nothing was changed\n" : "dry run: no change needed\n";
  return out;
}

}  // namespace orvel::base
