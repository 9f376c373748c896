#pragma once
// What a directory tree holds, entry by entry, so that a test can show that a run changed no
// byte, mode or owner of anything that was there (and added nothing).

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvel::testing {

struct Entry {
  mode_t mode = 0;  // type and permission bits, as lstat gives them
  uid_t uid = 0;
  gid_t gid = 0;
  std::string content;  // a file's bytes, a symbolic link's target; empty for a directory

  bool operator==(const Entry&) const = default;
};

// Every entry below root (root itself excluded), keyed by its path relative to root. Symbolic
// links are recorded, not followed.
std::map<std::string, Entry> snapshotTree(const std::string& root);

// The differences between two snapshots, one line per path ("" when they are equal).
std::string treeDifferences(const std::map<std::string, Entry>& before,
                            const std::map<std::string, Entry>& after);

// The names in a directory, without "." and "..".
std::set<std::string> listDir(const std::string& dir);

// The permission bits of path, following a symbolic link (a failed lookup fails the test).
mode_t modeOf(const std::string& path);

}  // namespace orvel::testing
