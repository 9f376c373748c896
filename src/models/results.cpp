#include "models/results.hpp"

#include "base/file.hpp"
#include "base/text.hpp"

namespace orvel::models {

std::vector<FileResult> TakeFileResults(RunResults& results) {
  std::vector<FileResult> files;
  for (const base::FileWrite& write : base::takeFileWrites()) {
    files.push_back(
        {write.path, write.replaced ? "written" : "unchanged", base::modeText(write.mode)});
    results.Changed |= write.replaced;
  }
  return files;
}

void EscapeForTerminal(RunResults& results) {
  results.Text.Text = base::escapeForTerminal(results.Text.Text);
  results.Verify.Status = base::escapeForTerminal(results.Verify.Status);
  for (DoctorCheckResult& check : results.Doctor.Checks) {
    check.Detail = base::escapeForTerminal(check.Detail);
    check.Hint = base::escapeForTerminal(check.Hint);
  }
}

}  // namespace orvel::models
