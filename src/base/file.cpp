#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include "base/leftover_files.hpp"
#include "base/owned.hpp"
#include "base/path.hpp"
#include "base/progress.hpp"
#include "base/signal_cleanup.hpp"

namespace orvel::base {

Error systemError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += std::strerror(err);
  return Error(msg);
}

namespace {

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 10; ++i) s += kDigits[rng() % 36];
  return s;
}

// The rename is durable only once the directory that holds the new name is on disk.
Status syncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    // A directory that may be written but not read (a drop box) cannot be opened to sync it;
    // the file system writes its entries back on its own.
    if (errno == EACCES) return ok();
    return systemError("sync", dir, errno);
  }
  const int rc = ::fsync(fd.get());
  const int err = errno;
  fd.reset();
  // EINVAL: the file system has no sync for directories.
  if (rc != 0 && err != EINVAL) return systemError("sync", dir, err);
  return ok();
}

// What the temporary file takes over from the file it replaces.
struct Inherited {
  std::optional<mode_t> mode;
  std::optional<std::pair<uid_t, gid_t>> owner;
};

Inherited inheritFrom(const struct stat& st, ExistingMode existing) {
  Inherited inherited;
  // Only a regular file hands anything on; through a symbolic link the mode of whatever it
  // points at (an executable, someone else's file) would become ours.
  if (!S_ISREG(st.st_mode)) return inherited;
  switch (existing) {
    case ExistingMode::Keep:
      inherited.mode = st.st_mode & 07777;
      break;
    case ExistingMode::Secret:
      inherited.mode = st.st_mode & 0770;
      break;
    case ExistingMode::Reset:
      break;
  }
  // Run as root (sudo), the tool would otherwise hand a robot user's file to root, and the
  // agent that runs as that user could no longer read it.
  if (::geteuid() == 0 && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    inherited.owner = std::make_pair(st.st_uid, st.st_gid);
  }
  return inherited;
}

}  // namespace

mode_t modeAfterReplace(const std::string& path, mode_t newFileMode, ExistingMode existing) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (const Inherited inherited = inheritFrom(st, existing); inherited.mode) {
      return *inherited.mode;
    }
    // A file that hands on no mode is replaced as if new, but starts out private when it hands
    // on its owner.
    if (inheritFrom(st, existing).owner) return 0600;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return newFileMode & ~mask & 07777;
}

namespace {

// Writes all of data to fd; a failure names path.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

// Files are compared and copied this much at a time.
constexpr size_t kCompareBlock = 65536;

bool sameBytes(int a, int b, off_t size) {
  std::string left(kCompareBlock, '\0');
  std::string right(kCompareBlock, '\0');
  for (off_t offset = 0; offset < size;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(size - offset, kCompareBlock));
    const ssize_t n = ::pread(a, left.data(), want, offset);
    if (n <= 0) return false;
    for (ssize_t got = 0; got < n;) {
      const ssize_t m = ::pread(b, right.data() + got, static_cast<size_t>(n - got), offset + got);
      if (m <= 0) return false;
      got += m;
    }
    if (std::memcmp(left.data(), right.data(), static_cast<size_t>(n)) != 0) return false;
    offset += n;
  }
  return true;
}

// The target is left alone only when replacing it would change nothing a reader can see: a
// regular file (never a link) with the same permission bits, owner, group and bytes.
bool targetEquals(int tempFd, const std::string& target) {
  struct stat mine {};
  struct stat theirs {};
  if (::fstat(tempFd, &mine) != 0 || ::lstat(target.c_str(), &theirs) != 0) return false;
  if (!S_ISREG(theirs.st_mode) || (mine.st_mode & 07777) != (theirs.st_mode & 07777) ||
      mine.st_uid != theirs.st_uid || mine.st_gid != theirs.st_gid ||
      mine.st_size != theirs.st_size) {
    return false;
  }
  const UniqueFd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  return sameBytes(tempFd, fd.get(), mine.st_size);
}

}  // namespace

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

Result<AtomicFile> AtomicFile::create(const std::string& target, mode_t newFileMode,
                                      ExistingMode existing) {
  struct stat st {};
  Inherited inherited;
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return systemError("open", target, EISDIR);
    inherited = inheritFrom(st, existing);
  }
  const std::string dir = dirName(target);
  const std::string name = baseName(target);
  removeLeftoverTemporaries(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = joinPath({dir, temporaryName(name, randomSuffix())});
    // Registered before the file exists, so that no moment leaves it behind.
    const int cleanup = removeOnSignal(temp.c_str());
    const bool startPrivate = inherited.mode || inherited.owner;
    UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                       startPrivate ? 0600 : newFileMode));
    if (!fd) {
      const int err = errno;
      keepOnSignal(cleanup);
      if (err == EEXIST) continue;
      return systemError("open", target, err);
    }
    if (!holdTemporary(fd.get(), temp)) {
      // Another run took it for a leftover in the moment before it was locked.
      fd.reset();
      keepOnSignal(cleanup);
      continue;
    }
    AtomicFile file(target, std::move(temp), std::move(fd), cleanup);
    // Owner first: a change of owner clears set-id bits that the mode may bring back. Both before
    // the first byte is written.
    if (inherited.owner &&
        ::fchown(file.fd(), inherited.owner->first, inherited.owner->second) != 0) {
      return systemError("chown", target, errno);
    }
    if (inherited.mode && ::fchmod(file.fd(), *inherited.mode) != 0) {
      return systemError("chmod", target, errno);
    }
    file.startComparing();
    return file;
  }
  return systemError("open", target, EEXIST);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::move(other.fd_)),
      signalCleanup_(other.signalCleanup_),
      kept_(other.kept_),
      replaced_(other.replaced_),
      targetFd_(std::move(other.targetFd_)),
      targetState_(other.targetState_),
      written_(other.written_),
      differs_(other.differs_) {
  other.temp_.clear();
  other.signalCleanup_ = -1;
}

AtomicFile::~AtomicFile() { discard(); }

namespace {

// The state of a regular file; false for anything else.
bool stateOf(int fd, AtomicFile::TargetState& state) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  state.device = st.st_dev;
  state.inode = st.st_ino;
  state.size = st.st_size;
  state.modified = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  state.changed = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  state.links = st.st_nlink;
  return true;
}

// Whether the target's bytes can have changed since then. A writer may set the modification
// time back after it wrote; the change time it cannot. A rename over the target also moves the
// change time of the file it replaced, by dropping its link, and leaves its bytes alone: then the
// modification time is all there is to go by.
bool unchangedSince(const AtomicFile::TargetState& then, int fd) {
  AtomicFile::TargetState now;
  if (!stateOf(fd, now)) return false;
  return now.device == then.device && now.inode == then.inode && now.size == then.size &&
         now.modified == then.modified && (now.changed == then.changed || now.links != then.links);
}

}  // namespace

void AtomicFile::startComparing() {
  UniqueFd fd(::open(target_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd && stateOf(fd.get(), targetState_)) targetFd_ = std::move(fd);
}

// Whether data is what the target holds where the bytes written so far end.
bool AtomicFile::sameAsTarget(std::string_view data) {
  if (written_ + static_cast<off_t>(data.size()) > targetState_.size) return false;
  char block[kCompareBlock];
  for (off_t offset = written_; !data.empty();) {
    const size_t want = std::min(data.size(), sizeof block);
    const ssize_t n = ::pread(targetFd_.get(), block, want, offset);
    if (n <= 0) return false;
    if (std::memcmp(block, data.data(), static_cast<size_t>(n)) != 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

// Everything written having matched the target's bytes: whether the target is still that file,
// unchanged, with the mode, owner and group the replacement would get.
bool AtomicFile::sameFileAsTarget() const {
  if (!unchangedSince(targetState_, targetFd_.get())) return false;
  struct stat mine {};
  struct stat theirs {};
  if (::fstat(fd_.get(), &mine) != 0 || ::lstat(target_.c_str(), &theirs) != 0) return false;
  return S_ISREG(theirs.st_mode) && theirs.st_dev == targetState_.device &&
         theirs.st_ino == targetState_.inode &&
         (mine.st_mode & 07777) == (theirs.st_mode & 07777) && mine.st_uid == theirs.st_uid &&
         mine.st_gid == theirs.st_gid;
}

// The bytes written so far, found equal to the start of the target, are copied from there into
// the temporary file, which from then on is written directly.
Status AtomicFile::stopComparing() {
  if (!targetFd_) return ok();
  char block[kCompareBlock];
  for (off_t offset = 0; offset < written_;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(written_ - offset, sizeof block));
    const ssize_t n = ::pread(targetFd_.get(), block, want, offset);
    // Shorter than when it was opened: the check below finds it changed.
    if (n == 0) break;
    if (n < 0) {
      const int err = errno;
      targetFd_.reset();
      return systemError("read", target_, err);
    }
    if (auto st = writeAll(fd_.get(), std::string_view(block, static_cast<size_t>(n)), target_);
        !st) {
      targetFd_.reset();
      return st;
    }
    offset += n;
  }
  // Changed in place while it was compared or copied, the target may no longer hold what was
  // written: the replacement would not be what was asked for.
  const bool same = unchangedSince(targetState_, targetFd_.get());
  targetFd_.reset();
  if (!same) return Error(target_ + " changed while it was being replaced");
  return ok();
}

void AtomicFile::discard() {
  targetFd_.reset();
  fd_.reset();
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
  keepOnSignal(signalCleanup_);
  signalCleanup_ = -1;
}

Status AtomicFile::write(std::string_view data) {
  if (targetFd_) {
    if (sameAsTarget(data)) {
      written_ += static_cast<off_t>(data.size());
      return ok();
    }
    differs_ = true;
    if (auto st = stopComparing(); !st) return st;
  }
  return writeAll(fd_.get(), data, target_);
}

std::optional<WriteFailure> AtomicFile::commit() {
  if (targetFd_ && written_ == targetState_.size && sameFileAsTarget()) {
    discard();
    kept_ = true;
    return std::nullopt;
  }
  if (auto st = stopComparing(); !st) {
    discard();
    return WriteFailure{WriteStage::Write, st.error()};
  }
  if (!differs_ && targetEquals(fd_.get(), target_)) {
    discard();
    kept_ = true;
    return std::nullopt;
  }
  if (::fsync(fd_.get()) != 0) {
    int err = errno;
    discard();
    return WriteFailure{WriteStage::Write, systemError("sync", target_, err)};
  }
  // The last word on a written file: NFS and quota failures may show only here.
  if (const int err = fd_.close(); err != 0) {
    discard();
    return WriteFailure{WriteStage::Write, systemError("close", target_, err)};
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    discard();
    return WriteFailure{WriteStage::Open, systemError("open", target_, err)};
  }
  temp_.clear();
  replaced_ = true;
  keepOnSignal(signalCleanup_);
  signalCleanup_ = -1;
  if (auto st = syncDirectory(dirName(target_)); !st) {
    return WriteFailure{WriteStage::Write, st.error()};
  }
  return std::nullopt;
}

std::optional<WriteFailure> replaceFile(const std::string& path, std::string_view data,
                                        mode_t newFileMode, ExistingMode existing) {
  auto file = AtomicFile::create(path, newFileMode, existing);
  if (!file) return WriteFailure{WriteStage::Open, file.error()};
  if (auto st = file->write(data); !st) return WriteFailure{WriteStage::Write, st.error()};
  return file->commit();
}

namespace {

const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

// Reads fd to its end, or fails once more than maxBytes have arrived. The caller closes fd.
Result<std::string> readOpened(int fd, const std::string& path, size_t maxBytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > maxBytes) return Error("larger than " + formatBytes(maxBytes));
  }
  return out;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return systemError("open", path, errno);
  return readOpened(fd.get(), path, std::string().max_size());
}

Result<std::string> readRegularFile(const std::string& path, size_t maxBytes) {
  // Non-blocking, so that opening a FIFO with no writer returns at once.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return systemError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return systemError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return Error(std::string("not a regular file but ") + fileKind(st.st_mode));
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    return Error("larger than " + formatBytes(maxBytes));
  }
  // A file that grows while it is read is cut off at the same bound.
  return readOpened(fd.get(), path, maxBytes);
}

}  // namespace orvel::base
