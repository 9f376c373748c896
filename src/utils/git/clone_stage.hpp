#pragma once
// A clone is built beside the package directory, in .<name>.clone-XXXXXX, and renamed into place
// only once the clone and its checkout are complete: an interrupted clone never leaves a
// repository without commits where the next run would take it for a finished one. A failed clone
// removes its stage; one that a signal ended leaves it, and the next run removes it
// (removeInterruptedClones), since a tree cannot be removed safely from a signal handler.

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace orvel::utils::git {

class CloneStage {
 public:
  explicit CloneStage(std::string dir);
  // Removes the stage unless it was moved into place, and the directories prepare() created.
  ~CloneStage();
  CloneStage(const CloneStage&) = delete;
  CloneStage& operator=(const CloneStage&) = delete;

  // Refuses a dir that is anything but absent or an empty directory, as a clone does; writes
  // nothing.
  Status check() const;
  // check(), then creates the missing directories above dir and the stage with the mode dir would
  // get.
  Status prepare();
  const std::string& path() const { return stage_; }
  // Renames the stage to dir, which is replaced when it was an empty directory.
  Status moveIntoPlace();

 private:
  std::string dir_;
  std::filesystem::path target_;       // dir, absolute, a symbolic link followed
  std::filesystem::path createdRoot_;  // the outermost directory prepare() created above dir
  std::string stage_;
  bool placed_ = false;
};

// Removes the stages that interrupted clones into dir left beside it.
void removeInterruptedClones(const std::string& dir);

}  // namespace orvel::utils::git
