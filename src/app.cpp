#include "app.hpp"

#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "doctor/command.hpp"
#include "flags.hpp"
#include "help/command.hpp"
#include "initializer/command.hpp"
#include "maps/command.hpp"
#include "models/constants.hpp"
#include "models/params.hpp"
#include "setup/command.hpp"
#include "taskpull/command.hpp"
#include "version/command.hpp"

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
    {"doctor", doctor::Run},
    // Not options: the command word is never parsed as one, so these are words like the others.
    {"version", version::Run},
    {"--version", version::Run},
    {"-version", version::Run},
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
    base::print("Invalid command " + base::escapeForTerminal(argv[1]) + "\n");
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

namespace {

// Nothing here allocates: the report must get out when memory has run out.
int fatal(const char* message, const char* detail = nullptr) {
  std::fflush(stdout);
  std::fputs(message, stdout);
  if (detail != nullptr && *detail != '\0') {
    std::fputs(" - ", stdout);
    std::fputs(detail, stdout);
  }
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return 255;
}

}  // namespace

int runGuarded(const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fatal("out of memory");
  } catch (const std::exception& e) {
    return fatal("unexpected error", e.what());
  } catch (...) {
    return fatal("unexpected error");
  }
}

int runMain(int argc, char** argv) {
  // The process holds the private key, the setup token and robot passwords: no core dump may
  // keep them, and no other process of the same user may read its memory (as ssh-agent does).
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A write past a file-size limit (ulimit -f) then fails with EFBIG and is reported as a write
  // error, with its temporary file removed, instead of the signal killing the process mid-write.
  ::signal(SIGXFSZ, SIG_IGN);
  return runGuarded([&] { return runApp(argc, argv); });
}

}  // namespace orvel
