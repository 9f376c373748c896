#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "base/path.hpp"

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

}  // namespace

Result<AtomicFile> AtomicFile::create(const std::string& target, mode_t newFileMode,
                                      ExistingMode existing) {
  struct stat st {};
  std::optional<mode_t> keepMode;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return systemError("open", target, EISDIR);
    if (existing == ExistingMode::Keep) keepMode = st.st_mode & 07777;
  }
  const std::string dir = dirName(target);
  const std::string name = baseName(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = joinPath({dir, "." + name + ".tmp-" + randomSuffix()});
    int fd =
        ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, keepMode ? 0600 : newFileMode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return systemError("open", target, errno);
    }
    // An existing file keeps its exact mode; set it before the first byte is written.
    if (keepMode && ::fchmod(fd, *keepMode) != 0) {
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return systemError("chmod", target, err);
    }
    return AtomicFile(target, std::move(temp), fd);
  }
  return systemError("open", target, EEXIST);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)), fd_(other.fd_) {
  other.fd_ = -1;
  other.temp_.clear();
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

Status AtomicFile::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", target_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

std::optional<WriteFailure> AtomicFile::commit() {
  if (::fsync(fd_) != 0) {
    int err = errno;
    discard();
    return WriteFailure{WriteStage::Write, systemError("sync", target_, err)};
  }
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) {
    int err = errno;
    discard();
    return WriteFailure{WriteStage::Write, systemError("close", target_, err)};
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    discard();
    return WriteFailure{WriteStage::Open, systemError("open", target_, err)};
  }
  temp_.clear();
  return std::nullopt;
}

std::optional<WriteFailure> replaceFile(const std::string& path, std::string_view data,
                                        mode_t newFileMode, ExistingMode existing) {
  auto file = AtomicFile::create(path, newFileMode, existing);
  if (!file) return WriteFailure{WriteStage::Open, file.error()};
  if (auto st = file->write(data); !st) return WriteFailure{WriteStage::Write, st.error()};
  return file->commit();
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return systemError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace orvel::base
