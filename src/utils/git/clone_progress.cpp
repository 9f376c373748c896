/*
 * Turns libgit2's transfer and checkout counts into a single line that is redrawn in place. The
 * two callbacks choose the fields, and show() fits them to the line's width, then draws or ends
 * it. phase_ links them and only moves forward: transfer() advances it as the counts fill up, and
 * checkout() sets the last drawn phase and then closes it.
 */
#include "utils/git/clone_progress.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace orvel::utils::git {
namespace {

std::string countOf(size_t done, size_t total) {
  // A total of zero counts as finished, which also avoids dividing by zero. Division rounds down,
  // so 199 of 200 shows 99% and 100% appears only at the end.
  const size_t percent = total == 0 ? 100 : (done >= total ? 100 : done * 100 / total);
  char text[64];
  std::snprintf(text, sizeof text, "%3zu%% (%zu/%zu)", percent, done, total);
  return text;
}

const char* labelOf(int phase) {
  // Indexed by the Phase value, so the order must match the enumerators. Done has no label and
  // must not be passed.
  static constexpr const char* kLabels[] = {"Receiving objects", "Resolving deltas",
                                            "Checking out files"};
  return kLabels[phase];
}

}  // namespace

void CloneProgress::show(Phase phase, const std::vector<base::ProgressField>& fields,
                         bool complete) {
  const auto now = base::ProgressClock::now();
  const std::string text = base::fitLine(labelOf(static_cast<int>(phase)), fields, line_.width());
  if (complete) {
    line_.end(text);
  } else if (line_.due(now)) {
    line_.draw(text, now);
  }
}

void CloneProgress::transfer(const git_indexer_progress& stats) {
  if (!line_.active() || stats.total_objects == 0) return;
  if (phase_ == Phase::Receiving) {
    const auto now = base::ProgressClock::now();
    rate_.add(now, stats.received_bytes);
    const bool complete = stats.received_objects >= stats.total_objects;
    double rate = rate_.rate();
    // The finished line shows the average since construction instead of the meter's rate: 10 MB
    // after 4 seconds gives 2.5 MB per second.
    if (complete) {
      const double seconds = std::chrono::duration<double>(now - start_).count();
      if (seconds > 0) rate = static_cast<double>(stats.received_bytes) / seconds;
    }
    std::vector<base::ProgressField> fields = {
        {countOf(stats.received_objects, stats.total_objects), 3},
        {"indexed " + std::to_string(stats.indexed_objects), 1},
        {base::formatBytes(stats.received_bytes), 2},
    };
    if (rate > 0) fields.push_back({base::formatRate(rate), 0});
    show(Phase::Receiving, fields, complete);
    if (!complete) return;
    // Control falls through from here, so resolving is first shown in the same call that ends
    // receiving; a pack without deltas skips it.
    phase_ = stats.total_deltas > 0 ? Phase::Resolving : Phase::CheckingOut;
  }
  if (phase_ == Phase::Resolving) {
    const bool complete = stats.indexed_deltas >= stats.total_deltas;
    show(Phase::Resolving, {{countOf(stats.indexed_deltas, stats.total_deltas), 1}}, complete);
    if (complete) phase_ = Phase::CheckingOut;
  }
}

void CloneProgress::checkout(size_t completed, size_t total) {
  if (!line_.active() || phase_ == Phase::Done || total == 0) return;
  // An object-less transfer (an empty pack) never ended its phases.
  phase_ = Phase::CheckingOut;
  const bool complete = completed >= total;
  show(Phase::CheckingOut, {{countOf(completed, total), 1}}, complete);
  if (complete) phase_ = Phase::Done;
}

}  // namespace orvel::utils::git
