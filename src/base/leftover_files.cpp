#include "base/leftover_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/owned.hpp"
#include "base/path.hpp"

namespace orvel::base {
namespace {

constexpr std::string_view kInfix = ".tmp-";
constexpr size_t kSuffixLength = 10;

bool isSuffix(std::string_view text) {
  if (text.size() != kSuffixLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// Whether entry, found in the directory dfd, is a temporary file that nobody holds; removes it
// when it is.
void removeIfLeftover(int dfd, const char* entry) {
  struct stat named {};
  if (::fstatat(dfd, entry, &named, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(named.st_mode) || named.st_uid != ::geteuid()) return;
  const UniqueFd fd(::openat(dfd, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return;
  struct stat opened {};
  // The lock is taken on the file that was looked at, not on one put in its place since.
  if (::fstat(fd.get(), &opened) == 0 && opened.st_dev == named.st_dev &&
      opened.st_ino == named.st_ino && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    // Still the same file under that name: a writer that created it and has not yet taken its
    // lock finds it gone once it has, and makes another.
    struct stat now {};
    if (::fstatat(dfd, entry, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == named.st_dev &&
        now.st_ino == named.st_ino) {
      ::unlinkat(dfd, entry, 0);
    }
  }
}

}  // namespace

std::string temporaryName(std::string_view name, std::string_view suffix) {
  std::string out = ".";
  out += name;
  out += kInfix;
  out += suffix;
  return out;
}

void removeLeftoverTemporaries(const std::string& target) {
  const std::string dir = dirName(target);
  const std::string prefix = temporaryName(baseName(target), "");
  const Owned<DIR, ::closedir> listing(::opendir(dir.c_str()));
  if (!listing) return;
  const int dfd = ::dirfd(listing.get());
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view entryName = entry->d_name;
    if (entryName.size() != prefix.size() + kSuffixLength ||
        entryName.substr(0, prefix.size()) != prefix ||
        !isSuffix(entryName.substr(prefix.size()))) {
      continue;
    }
    removeIfLeftover(dfd, entry->d_name);
  }
}

bool holdTemporary(int fd, const std::string& path) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  // A file system without locks: nothing tells a live file from a leftover there, and a cleaner
  // that cannot take the lock leaves the file alone.
  if (rc != 0) return true;
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace orvel::base
