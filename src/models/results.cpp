/*
 * Turns a run's change list into the parts of a result object that report it, and escapes the
 * texts of a result that are printed to a terminal.
 */
#include "models/results.hpp"

#include "base/changes.hpp"
#include "base/file.hpp"
#include "base/text.hpp"

namespace orvel::models {

std::vector<FileResult> TakeFileResults(base::ChangeList& changes) {
  std::vector<FileResult> files;
  for (const base::FileWrite& write : changes.takeWrites()) {
    // A planned action wins over the replaced flag, so a dry run is not reported as "written".
    const char* result = write.planned != nullptr ? write.planned
                         : write.replaced         ? "written"
                                                  : "unchanged";
    files.push_back({write.path, result, base::modeText(write.mode)});
  }
  return files;
}

void FinishHead(ResultHead& head, const base::ChangeList& changes) {
  // Or-ing keeps a change that the command has already recorded in the head itself.
  head.Changed |= changes.changed();
  if (!changes.dryRun()) return;
  // Created before the loop, so a dry run that finds nothing reports an empty list rather than an
  // absent one.
  head.Changes.emplace();
  for (const base::PlannedChange& change : changes.planned()) {
    head.Changes->push_back({change.path, change.action, change.diff, change.line});
  }
}

void EscapeForTerminal(TextResult& result) { result.Text = base::escapeForTerminal(result.Text); }

void EscapeForTerminal(VerifyResult& result) {
  result.Status = base::escapeForTerminal(result.Status);
}

void EscapeForTerminal(DoctorResult& result) {
  for (DoctorCheckResult& check : result.Checks) {
    check.Detail = base::escapeForTerminal(check.Detail);
    check.Hint = base::escapeForTerminal(check.Hint);
  }
}

}  // namespace orvel::models
