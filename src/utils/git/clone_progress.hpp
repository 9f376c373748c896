#pragma once
// The clone's progress line on standard error, fed by libgit2's callbacks: objects received and
// indexed with bytes and rate, then resolving deltas, then the checkout. Each phase ends its line
// once complete, as git's own clone does.

#include <git2.h>

#include <cstddef>
#include <vector>

#include "base/progress.hpp"

namespace orvel::utils::git {

class CloneProgress {
 public:
  CloneProgress() = default;

  void transfer(const git_indexer_progress& stats);
  void checkout(size_t completed, size_t total);
  // Erases an open line before other output, which would otherwise land after it.
  void suspend() { line_.clear(); }
  // Erases an open line; the error that follows starts at the left margin.
  void fail() { line_.clear(); }

 private:
  enum class Phase { Receiving, Resolving, CheckingOut, Done };

  void show(Phase phase, const std::vector<base::ProgressField>& fields, bool complete);

  base::ProgressLine line_;
  Phase phase_ = Phase::Receiving;
  base::RateMeter rate_;
  base::ProgressClock::time_point start_ = base::ProgressClock::now();
};

}  // namespace orvel::utils::git
