/*
 * Builds a clone in a temporary sibling of its target and swaps it in with one rename. The
 * constructor resolves the target once, prepare() makes the stage, the caller fills path(), and
 * moveIntoPlace() sets placed_, which turns off the destructor's cleanup. prepare() must succeed
 * before moveIntoPlace(). Stage names come from stagePrefix(), which removeInterruptedClones()
 * uses again to recognise leftovers.
 */
#include "utils/git/clone_stage.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace orvel::utils::git {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStageInfix = ".clone-";
constexpr size_t kStageSuffix = 6;  // the XXXXXX that mkdtemp fills in

// dir as an absolute path without a trailing separator; an existing one with its symbolic links
// followed, so that the rename replaces the directory and not a link to it.
fs::path targetOf(const std::string& dir) {
  std::error_code ec;
  fs::path target = fs::absolute(fs::path(dir), ec).lexically_normal();
  if (ec) target = fs::path(dir);
  // A trailing separator leaves an empty filename, and the stage name is built from the filename:
  // "/work/pkg/" becomes "/work/pkg".
  if (!target.has_filename() && target.has_parent_path()) target = target.parent_path();
  if (fs::exists(fs::status(target, ec))) {
    fs::path real = fs::canonical(target, ec);
    if (!ec) target = std::move(real);
  }
  return target;
}

std::string stagePrefix(const fs::path& target) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "." + a temporary.
  std::string prefix = ".";
  prefix += target.filename().string();
  prefix += kStageInfix;
  return prefix;
}

Error notEmpty(const std::string& dir) {
  return Error(fmt::format("'{}' exists and is not an empty directory", dir));
}

Error systemError(const char* what, const fs::path& path, int err) {
  return Error(fmt::format("{} '{}': {}", what, path.string(), std::strerror(err)));
}

mode_t currentUmask() {
  // The mask can only be read by setting it, so it is zero for a moment and then put back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

CloneStage::CloneStage(std::string dir) : dir_(std::move(dir)), target_(targetOf(dir_)) {}

CloneStage::~CloneStage() {
  std::error_code ec;
  if (!placed_ && !stage_.empty()) fs::remove_all(stage_, ec);
  if (!placed_ && !createdRoot_.empty()) fs::remove_all(createdRoot_, ec);
}

Status CloneStage::check() const {
  std::error_code ec;
  // symlink_status looks at the link itself; status would report a dangling link as absent and let
  // it pass.
  if (!fs::exists(fs::symlink_status(target_, ec))) return ok();
  // A link that leads nowhere counts as a file.
  if (!fs::is_directory(fs::status(target_, ec)) || !fs::is_empty(target_, ec) || ec) {
    return notEmpty(dir_);
  }
  return ok();
}

Status CloneStage::prepare() {
  if (Status place = check(); !place) return place;
  std::error_code ec;
  // With a umask of 022 a new directory gets 0755; an existing empty one passes on its own mode
  // instead.
  mode_t mode = 0777 & ~currentUmask();
  if (fs::exists(fs::symlink_status(target_, ec))) {
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  const fs::path parent = target_.parent_path();
  if (!fs::exists(fs::symlink_status(parent, ec))) {
    fs::path top = parent;
    // Climbs to the outermost missing directory, so cleanup takes away just what is created here.
    // If only /a exists and the parent is /a/b/c, top ends as /a/b.
    while (top.has_relative_path() && !fs::exists(fs::symlink_status(top.parent_path(), ec))) {
      top = top.parent_path();
    }
    fs::create_directories(parent, ec);
    if (ec) {
      fs::remove_all(top, ec);
      return Error(fmt::format("failed to make directory '{}': {}", parent.string(),
                               std::strerror(ec.value())));
    }
    createdRoot_ = top;
  }
  std::string pattern = (parent / stagePrefix(target_)).string() + std::string(kStageSuffix, 'X');
  // mkdtemp overwrites the X characters in place, so it needs a writable buffer that ends in a
  // null byte.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    return systemError("failed to make directory", parent / stagePrefix(target_), errno);
  }
  // Set before chmod, so the destructor removes the stage if that call fails.
  stage_ = buffer.data();
  // mkdtemp makes it private; the package directory gets the mode it would have had.
  if (::chmod(stage_.c_str(), mode) != 0)
    return systemError("failed to set the mode of", stage_, errno);
  return ok();
}

Status CloneStage::moveIntoPlace() {
  if (::rename(stage_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    // These codes mean that the target was filled, or became something other than a directory,
    // after check() looked at it.
    if (err == ENOTEMPTY || err == EEXIST || err == ENOTDIR) return notEmpty(dir_);
    return Error(fmt::format("failed to move the clone to '{}': {}", dir_, std::strerror(err)));
  }
  placed_ = true;
  return ok();
}

void removeInterruptedClones(const std::string& dir) {
  const fs::path target = targetOf(dir);
  const std::string prefix = stagePrefix(target);
  std::error_code ec;
  std::vector<fs::path> stages;
  for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    // For a target named pkg the prefix is ".pkg.clone-", 11 characters, so a match has exactly
    // 17. Only the name is compared: a stage still in use matches too, so call this before
    // prepare().
    if (name.size() != prefix.size() + kStageSuffix || name.rfind(prefix, 0) != 0) continue;
    // is_directory follows links, so links are ruled out first.
    if (entry.is_symlink(ec) || !entry.is_directory(ec)) continue;
    stages.push_back(entry.path());
  }
  // Removal waits until the scan is over, so the directory does not change under the iterator.
  for (const auto& stage : stages) fs::remove_all(stage, ec);
}

}  // namespace orvel::utils::git
