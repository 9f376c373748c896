#include "app.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.hpp"
#include "base/error.hpp"
#include "base/file.hpp"
#include "base/text.hpp"
#include "codec/json.hpp"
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
// The command's result object, its head filled in by the caller.
using ResultFn = std::string (*)(models::RunResults&, const models::ResultHead&);

template <class R, R models::RunResults::*part>
std::string resultJson(models::RunResults& results, const models::ResultHead& head) {
  R& result = results.*part;
  static_cast<models::ResultHead&>(result) = head;
  return codec::writeJson(result);
}

struct Command {
  std::string_view name;
  RunFn run;
  ResultFn result;
  std::string_view reportedName;  // the name in the result object
};

using models::RunResults;
constexpr ResultFn kTextJson = resultJson<models::TextResult, &RunResults::Text>;
constexpr ResultFn kVersionJson = resultJson<models::VersionResult, &RunResults::Version>;

// Command words are compared exactly, letter case included.
constexpr Command kCommands[] = {
    {"help", help::Run, kTextJson, "help"},
    {"legal", help::RunLegal, kTextJson, "legal"},
    {"init", initializer::Run, resultJson<models::InitResult, &RunResults::Init>, "init"},
    {"verify", initializer::RunVerification, resultJson<models::VerifyResult, &RunResults::Verify>,
     "verify"},
    {"setup", setup::Run, resultJson<models::SetupResult, &RunResults::Setup>, "setup"},
    {"maps", maps::Run, resultJson<models::MapsResult, &RunResults::Maps>, "maps"},
    {"pull-schedules", taskpull::Run,
     resultJson<models::PullSchedulesResult, &RunResults::PullSchedules>, "pull-schedules"},
    {"doctor", doctor::Run, resultJson<models::DoctorResult, &RunResults::Doctor>, "doctor"},
    // Not options: the command word is never parsed as one, so these are words like the others.
    {"version", version::Run, kVersionJson, "version"},
    {"--version", version::Run, kVersionJson, "version"},
    {"-version", version::Run, kVersionJson, "version"},
};

const Command* findCommand(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// With -json, standard output carries the result object alone: everything else the process (and
// any child it starts) writes there goes to standard error, unchanged.
class ResultChannel {
 public:
  explicit ResultChannel(bool active) {
    if (!active) return;
    std::fflush(stdout);
    fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  ResultChannel(const ResultChannel&) = delete;
  ResultChannel& operator=(const ResultChannel&) = delete;
  ~ResultChannel() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool active() const { return fd_ >= 0; }

  // The object as one line. Allocates nothing, so that it serves when memory has run out too.
  void send(std::string_view object) {
    std::fflush(stdout);
    if (writeAll(object)) writeAll("\n");
  }

 private:
  bool writeAll(std::string_view rest) {
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  int fd_ = -1;
};

// The command's object for a run that ran out of memory, made before the command runs: reporting
// it then allocates nothing. One for a run that had changed something by then, one for a run that
// had not.
struct OutOfMemoryObjects {
  std::string unchanged;
  std::string changed;
};

constexpr const char* kOutOfMemory = "out of memory";

OutOfMemoryObjects outOfMemoryObjects(const Command& command) {
  models::ResultHead head;
  head.Command = command.reportedName;
  head.Error = kOutOfMemory;
  OutOfMemoryObjects objects;
  models::RunResults empty;
  objects.unchanged = command.result(empty, head);
  head.Changed = true;
  objects.changed = command.result(empty, head);
  return objects;
}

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

// Under -json an exception still ends in a result object; without it, runGuarded reports it.
// Running out of memory passes through to the callers, whose reports allocate nothing.
Status runReporting(const Command& command, models::RunParams& params, bool catching) {
  if (!catching) return command.run(params);
  try {
    return command.run(params);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    const std::string what = e.what();
    return Error(what.empty() ? "unexpected error" : "unexpected error - " + what);
  } catch (...) {
    return Error("unexpected error");
  }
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
  params.Json = &flags.addBool(
      "json", false, "print one JSON object with the result; other output goes to standard error");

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
  ResultChannel channel(models::wantsJson(params));
  models::ResultHead head;
  const Command* command = findCommand(argv[1]);
  if (command == nullptr) {
    // The object carries the message as the terminal shows it: whoever prints it from there gets
    // no control sequence either.
    const std::string message = "Invalid command " + base::escapeForTerminal(argv[1]);
    base::print(message + "\n");
    if (channel.active()) {
      head.Command = base::escapeForTerminal(argv[1]);
      head.Error = message;
      channel.send(codec::writeJson(head));
    }
    return 255;
  }
  if (!channel.active()) {
    const Status status = runReporting(*command, params, false);
    if (!status) base::print(base::escapeForTerminal(status.error().message()) + "\n");
    return status ? 0 : 255;
  }
  const OutOfMemoryObjects outOfMemory = outOfMemoryObjects(*command);
  // Files the command did not list itself count too (the system record, the schedule file).
  bool changed = false;
  const auto takeChanges = [&] {
    changed |= params.Results->Changed;
    for (const base::FileWrite& write : base::takeFileWrites()) changed |= write.replaced;
  };
  try {
    const Status status = runReporting(*command, params, true);
    head.Command = command->reportedName;
    head.Ok = status.ok();
    if (!status) {
      head.Error = base::escapeForTerminal(status.error().message());
      base::print(*head.Error + "\n");
    }
    std::fflush(stdout);
    takeChanges();
    head.Changed = changed;
    models::EscapeForTerminal(*params.Results);
    channel.send(command->result(*params.Results, head));
    return status ? 0 : 255;
  } catch (const std::bad_alloc&) {
    takeChanges();
    fatal(kOutOfMemory);
    channel.send(changed ? outOfMemory.changed : outOfMemory.unchanged);
    return 255;
  }
}

int runGuarded(const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fatal(kOutOfMemory);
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
