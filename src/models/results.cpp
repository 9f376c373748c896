#include "models/results.hpp"

#include "base/file.hpp"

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

}  // namespace orvel::models
