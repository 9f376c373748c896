/*
 * Records a directory tree as a map from relative path to mode, owner and content, and compares
 * two such maps as text. A test takes one snapshot before a run and one after it; equal snapshots
 * give an empty string, which makes a failed comparison readable by itself. Two smaller helpers
 * list one directory and read one file's mode.
 */
#include "support/tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "support/process.hpp"

namespace orvel::testing {

std::map<std::string, Entry> snapshotTree(const std::string& root) {
  std::map<std::string, Entry> entries;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    Entry entry{st.st_mode, st.st_uid, st.st_gid, {}};
    if (S_ISREG(st.st_mode)) {
      entry.content = readText(path);
    } else if (S_ISLNK(st.st_mode)) {
      entry.content = std::filesystem::read_symlink(path, ec).string();
    }
    // Cuts root and the slash after it, so root must come without a trailing slash: with root
    // "/t/x", "/t/x/a/b" becomes "a/b".
    entries[path.substr(root.size() + 1)] = entry;
  }
  return entries;
}

std::string treeDifferences(const std::map<std::string, Entry>& before,
                            const std::map<std::string, Entry>& after) {
  std::string out;
  auto describe = [](const Entry& e) {
    char mode[16];
    // Six octal digits show the file type too: a regular file with 0644 prints as 100644.
    std::snprintf(mode, sizeof mode, "%06o", static_cast<unsigned>(e.mode));
    return std::string(mode) + " " + std::to_string(e.uid) + ":" + std::to_string(e.gid) + " " +
           std::to_string(e.content.size()) + " bytes";
  };
  for (const auto& [path, entry] : before) {
    auto found = after.find(path);
    if (found == after.end()) {
      out += "removed " + path + "\n";
    } else if (!(found->second == entry)) {
      // Content of equal length would show the same size on both sides, hence the explicit note.
      out += "changed " + path + ": " + describe(entry) + " -> " + describe(found->second) +
             (found->second.content != entry.content ? " (content differs)" : "") + "\n";
    }
  }
  for (const auto& [path, entry] : after) {
    if (!before.contains(path)) out += "added " + path + "\n";
  }
  return out;
}

std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type but keeps the set-user-ID, set-group-ID and sticky bits.
  return st.st_mode & 07777;
}

}  // namespace orvel::testing
