#include "initializer/command.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/console.hpp"
#include "base/file.hpp"
#include "base/path.hpp"
#include "base/user.hpp"
#include "models/answers.hpp"

namespace orvel::initializer {

Status Run(models::RunParams& params) {
  if (params.Pin->empty()) {
    auto answers = models::AnswersGivenAhead(params);
    if (!answers) return answers.error();
    if (*answers && (*answers)->Pin) *params.Pin = *(*answers)->Pin;
  }
  auto user = base::currentUser();
  if (!user) return Error::wrap("error retrieving user", user.error());
  const std::string dir = base::joinPath({user->home, ".orvel/"});
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (::mkdir(dir.c_str(), 0755) != 0) {
      return Error::wrap("error creating .orvel directory at " + dir,
                         base::systemError("mkdir", dir, errno));
    }
    params.Results->Changed = true;
  }
  auto system = getSystemConfiguration(params);
  if (!system) return system.error();
  if (auto written = (*system)->WriteToFile(dir); !written) return written.error();
  params.Results->Init.System = (*system)->UUID;
  params.Results->Init.Fleet = (*system)->Fleet;
  base::printLine("System successfully setup");
  return ok();
}

}  // namespace orvel::initializer
