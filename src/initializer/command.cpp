#include "initializer/command.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/console.hpp"
#include "base/file.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "base/user.hpp"
#include "models/answers.hpp"

namespace orvel::initializer {
namespace {

// A refused init on a machine that holds a record is most often a rerun (a playbook, a retry
// after a lost answer that did arrive): the machine is enrolled already, and the PIN was used
// by that enrolment. Whether it said so.
bool pointAtEarlierEnrolment(const Error& refusal, const std::string& dir) {
  const std::string& text = refusal.message();
  if (text != kWrongPin && text != kEnrolmentRefused) return false;
  const std::string path = base::joinPath({dir, "cfg.yaml"});
  auto earlier = models::readSystemFile(path);
  if (!earlier || (*earlier)->UUID.empty()) return false;
  base::printHint("this machine is already enrolled as system " +
                  base::escapeForTerminal((*earlier)->UUID) + " (" + path +
                  "); `orvel verify` checks that enrolment");
  return true;
}

}  // namespace

Status Run(const models::RunParams& params, models::Service& service, base::ChangeList& changes,
           models::InitResult& result) {
  std::string pin = params.Pin;
  if (pin.empty()) {
    auto answers = models::AnswersGivenAhead(params);
    if (!answers) return answers.error();
    if (*answers && (*answers)->Pin) pin = *(*answers)->Pin;
  }
  auto user = base::currentUser();
  if (!user) return Error::wrap("error retrieving user", user.error());
  const std::string dir = base::joinPath({user->home, ".orvel/"});
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 &&
      changes.carryOut("create-directory", dir, "would create directory " + dir, true)) {
    if (::mkdir(dir.c_str(), 0755) != 0) {
      return Error::wrap("error creating .orvel directory at " + dir,
                         base::systemError("mkdir", dir, errno));
    }
    changes.markChanged();
  }
  // A dry run sends nothing: an enrolment uses the PIN up.
  const std::string path = base::joinPath({dir, "cfg.yaml"});
  if (!changes.carryOut("enrol", "", "would enrol with the PIN", true)) {
    changes.carryOutFile(path, 0600,
                         "would write " + path + " with the record the service returns");
    return ok();
  }
  auto system = getSystemConfiguration(service, pin);
  if (!system) {
    // The request goes out with an empty PIN as with any other; only the service can refuse it.
    if (!pointAtEarlierEnrolment(system.error(), dir) && pin.empty() &&
        system.error().message() == kWrongPin) {
      result.Hint = "the PIN was empty: -pin takes the one-time PIN from Orvel FMS";
    }
    return system.error();
  }
  if (auto written = (*system)->WriteToFile(dir, changes); !written) return written.error();
  result.System = (*system)->UUID;
  result.Fleet = (*system)->Fleet;
  base::printLine("System successfully setup");
  return ok();
}

}  // namespace orvel::initializer
