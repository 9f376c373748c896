#include "doctor/runner.hpp"

#include <exception>
#include <optional>
#include <string>

#include "base/worker.hpp"

namespace orvel::doctor {
namespace {

std::optional<std::size_t> indexOf(std::span<const Check> table, std::string_view id) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].id == id) return i;
  }
  return std::nullopt;
}

bool finished(std::span<const Check> table, const std::vector<std::optional<Finding>>& found,
              const std::vector<std::string_view>& ids) {
  for (auto id : ids) {
    auto at = indexOf(table, id);
    if (!at || !found[*at]) return false;
  }
  return true;
}

// Why a check cannot run, or nothing when every prerequisite passed.
std::optional<std::string> unmetNeed(std::span<const Check> table,
                                     const std::vector<std::optional<Finding>>& found,
                                     const Check& check) {
  for (auto id : check.needs) {
    const Finding& need = *found[*indexOf(table, id)];
    if (need.outcome == Outcome::Failed) return std::string(id) + " failed";
    if (need.outcome == Outcome::Skipped) return std::string(id) + " was skipped";
  }
  return std::nullopt;
}

// A check that throws has a fault of its own; it must not take the other checks down with it.
Finding runGuarded(const Check& check, Context& context) {
  try {
    return check.run(context);
  } catch (const std::exception& e) {
    return Finding::failed(std::string("the check itself failed: ") + e.what(),
                           "report this to Orvel FMS support with the output above");
  } catch (...) {
    return Finding::failed("the check itself failed",
                           "report this to Orvel FMS support with the output above");
  }
}

}  // namespace

std::vector<Finding> runChecks(std::span<const Check> table, Context& context,
                               const std::function<void(std::size_t, const Finding&)>& onFound) {
  std::vector<std::optional<Finding>> found(table.size());
  std::size_t reported = 0;
  auto report = [&] {
    while (reported < found.size() && found[reported]) {
      onFound(reported, *found[reported]);
      ++reported;
    }
  };
  while (true) {
    std::vector<std::size_t> round;
    bool skippedAny = false;
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (found[i] || !finished(table, found, table[i].needs) ||
          !finished(table, found, table[i].after)) {
        continue;
      }
      if (auto reason = unmetNeed(table, found, table[i])) {
        found[i] = Finding::skipped(*reason);
        skippedAny = true;
      } else {
        round.push_back(i);
      }
    }
    report();
    if (round.empty()) {
      // A skip may make further checks ready; once nothing moves, all is done.
      if (skippedAny) continue;
      break;
    }
    // Results go into slots of their own; the threads share nothing else but the context, whose
    // parts each check writes alone. A check whose thread cannot start (a machine at its limit of
    // processes is one the doctor is run on) runs on this thread instead, after the others have
    // started, so that the round's findings are the same either way.
    std::vector<Finding> results(round.size());
    std::vector<base::Worker> workers;
    std::vector<std::size_t> here;
    workers.reserve(round.size());
    for (std::size_t k = 0; k < round.size(); ++k) {
      auto run = [&, k] { results[k] = runGuarded(table[round[k]], context); };
      if (round.size() > 1) {
        if (auto worker = base::Worker::start(run)) {
          workers.push_back(std::move(*worker));
          continue;
        }
      }
      here.push_back(k);
    }
    for (std::size_t k : here) results[k] = runGuarded(table[round[k]], context);
    workers.clear();  // joins
    for (std::size_t k = 0; k < round.size(); ++k) found[round[k]] = std::move(results[k]);
    report();
  }
  // A check that names an unknown one, or a loop of checks, can never run.
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (!found[i]) found[i] = Finding::skipped("its prerequisites can never be met");
  }
  report();
  std::vector<Finding> all;
  all.reserve(found.size());
  for (auto& f : found) all.push_back(std::move(*f));
  return all;
}

}  // namespace orvel::doctor
