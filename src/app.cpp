#include "app.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "flags.hpp"
#include "help/command.hpp"
#include "initializer/command.hpp"
#include "maps/command.hpp"
#include "models/constants.hpp"
#include "models/params.hpp"
#include "setup/command.hpp"
#include "taskpull/command.hpp"

namespace orvel {

namespace {

using RunFn = Status (*)(models::RunParams&);

struct Command {
  std::string_view name;
  RunFn run;
};

// Command words are compared exactly, letter case included.
constexpr Command kCommands[] = {
    {"help", help::Run},
    {"legal", help::RunLegal},
    {"init", initializer::Run},
    {"verify", initializer::RunVerification},
    {"setup", setup::Run},
    {"maps", maps::Run},
    {"pull-schedules", taskpull::Run},
};

const Command* findCommand(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace

int runApp(int argc, char** argv) {
  FlagSet flags(argc > 0 ? argv[0] : "orvel");
  models::RunParams params;
  params.Pin = &flags.addText("pin", "", "PIN from ORVEL FMS");
  params.ConfigPath = &flags.addText("path", "", "Path to map.yaml file or orvel.config.yaml (up)");
  params.UseHTTP = &flags.addBool("http", true, "use HTTP instead of SSH");
  params.MapMode = &flags.addText("mode", "", "Map command mode [UP/DOWN]");
  params.Log = &flags.addBool("log", false, "log all the errors to the screen");
  params.Split = &flags.addBool("split", false, "split configuration files per user");
  params.Site = &flags.addText("site", std::string(models::kDefaultSite),
                               "the prefix of *." + std::string(models::kServiceDomain) +
                                   " to target " + std::string(models::kDefaultSite));
  params.Format = &flags.addText("format", "json", "data format for saving task schedule");
  params.InsecureSkipVerify = &flags.addBool("skip_tls", false, "skip TLS");
  params.Sim = &flags.addBool("sim", false, "simulation mode");

  if (argc < 2) {
    base::print("No application passed set\n");
    return 1;
  }
  // The command word itself is never read as an option.
  std::vector<std::string> rest(argv + 2, argv + argc);
  switch (flags.parse(rest)) {
    case FlagSet::Outcome::Help:
      std::fputs(flags.diagnostics().c_str(), stderr);
      return 0;
    case FlagSet::Outcome::Error:
      std::fputs(flags.diagnostics().c_str(), stderr);
      return 2;
    case FlagSet::Outcome::Parsed:
      break;
  }
  const Command* command = findCommand(argv[1]);
  if (command == nullptr) {
    base::print("Invalid command " + std::string(argv[1]) + "\n");
    return 255;
  }
  Status status = command->run(params);
  if (!status) {
    base::print(base::escapeForTerminal(status.error().message()) + "\n");
    return 255;
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace orvel
