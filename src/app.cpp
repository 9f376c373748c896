#include "app.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/changes.hpp"
#include "base/console.hpp"
#include "base/error.hpp"
#include "base/owned.hpp"
#include "base/text.hpp"
#include "base/user.hpp"
#include "codec/json.hpp"
#include "doctor/command.hpp"
#include "flags.hpp"
#include "help/command.hpp"
#include "hints.hpp"
#include "initializer/command.hpp"
#include "maps/command.hpp"
#include "models/constants.hpp"
#include "models/params.hpp"
#include "models/service.hpp"
#include "models/system.hpp"
#include "setup/command.hpp"
#include "taskpull/command.hpp"
#include "version/command.hpp"

namespace orvel {

namespace {

// What one run hands its command: the options, the service client and the change list.
struct Invocation {
  const models::RunParams& params;
  models::Service& service;
  base::ChangeList& changes;
};

// The command's status, the next step when it failed (or empty), and its result object when
// -json asked for one (its head filled).
struct Ran {
  Status status;
  std::string hint;
  std::string object;
};

template <class R>
using RunFn = Status (*)(const models::RunParams&, models::Service&, base::ChangeList&, R&);

struct Command {
  std::string_view name;
  std::string_view reportedName;  // the name in the result object
  // Speaks to the service as the enrolled machine: its record is loaded for it, and the service
  // address is the record's site.
  bool speaksAsMachine;
  Ran (*run)(const Command&, Invocation&);
  // The object of a run that failed before or outside the command (out of memory, an exception).
  std::string (*failedObject)(const Command&, std::string_view error, bool changed);
};

constexpr std::string_view kOutOfMemory = "out of memory";

// The machine holds no enrolment record at all (as opposed to one it cannot read).
bool recordIsMissing() {
  auto user = base::currentUser();
  if (!user) return false;
  struct stat st {};
  return ::stat(models::systemFilePath(user->home).c_str(), &st) != 0 && errno == ENOENT;
}

// The next step after a failed run: the command's own when it gave one, else the front end's.
std::string hintAfter(std::string_view command, bool speaksAsMachine, const Invocation& call,
                      const Status& status, const std::string& own) {
  if (status) return {};
  if (!own.empty()) return own;
  const bool notEnrolled = speaksAsMachine && !call.service.record() && recordIsMissing();
  return hints::afterFailure(command, call.params, status.error(), notEnrolled);
}

template <class R>
std::string failedObject(const Command& command, std::string_view error, bool changed) {
  R result;
  result.Command = command.reportedName;
  result.Error = std::string(error);
  result.Changed = changed;
  return codec::writeJson(result);
}

// Under -json an exception still ends in a result object; without it, runGuarded reports it.
// Running out of memory passes through to the callers, whose reports allocate nothing.
template <class R>
Status runReporting(RunFn<R> run, Invocation& call, R& result, bool catching) {
  if (!catching) return run(call.params, call.service, call.changes, result);
  try {
    return run(call.params, call.service, call.changes, result);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    const std::string what = e.what();
    return Error(what.empty() ? "unexpected error" : "unexpected error - " + what);
  } catch (...) {
    return Error("unexpected error");
  }
}

template <class R, RunFn<R> run>
Ran runCommand(const Command& command, Invocation& call) {
  R result;
  Ran ran{runReporting(run, call, result, call.params.Json), {}, {}};
  ran.hint =
      hintAfter(command.reportedName, command.speaksAsMachine, call, ran.status, result.Hint);
  if (!call.params.Json) return ran;
  result.Command = command.reportedName;
  result.Ok = ran.status.ok();
  if (!ran.status) result.Error = base::escapeForTerminal(ran.status.error().message());
  result.Hint = base::escapeForTerminal(ran.hint);
  models::FinishHead(result, call.changes);
  models::EscapeForTerminal(result);
  ran.object = codec::writeJson(result);
  return ran;
}

// Command words are compared exactly, letter case included.
constexpr Command kCommands[] = {
    {"help", "help", false, runCommand<models::TextResult, help::Run>,
     failedObject<models::TextResult>},
    {"legal", "legal", false, runCommand<models::TextResult, help::RunLegal>,
     failedObject<models::TextResult>},
    {"init", "init", false, runCommand<models::InitResult, initializer::Run>,
     failedObject<models::InitResult>},
    {"verify", "verify", true, runCommand<models::VerifyResult, initializer::RunVerification>,
     failedObject<models::VerifyResult>},
    {"setup", "setup", true, runCommand<models::SetupResult, setup::Run>,
     failedObject<models::SetupResult>},
    {"maps", "maps", true, runCommand<models::MapsResult, maps::Run>,
     failedObject<models::MapsResult>},
    {"pull-schedules", "pull-schedules", true,
     runCommand<models::PullSchedulesResult, taskpull::Run>,
     failedObject<models::PullSchedulesResult>},
    {"doctor", "doctor", false, runCommand<models::DoctorResult, doctor::Run>,
     failedObject<models::DoctorResult>},
    // Not options: the command word is never parsed as one, so these are words like the others.
    {"version", "version", false, runCommand<models::VersionResult, version::Run>,
     failedObject<models::VersionResult>},
    {"--version", "version", false, runCommand<models::VersionResult, version::Run>,
     failedObject<models::VersionResult>},
    {"-version", "version", false, runCommand<models::VersionResult, version::Run>,
     failedObject<models::VersionResult>},
};

std::vector<std::string_view> commandNames() {
  std::vector<std::string_view> names;
  for (const auto& c : kCommands) names.push_back(c.name);
  return names;
}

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
    fd_.reset(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (fd_) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  bool active() const { return static_cast<bool>(fd_); }

  // The object as one line. Allocates nothing, so that it serves when memory has run out too.
  void send(std::string_view object) {
    std::fflush(stdout);
    if (writeAll(object)) writeAll("\n");
  }

 private:
  bool writeAll(std::string_view rest) {
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  base::UniqueFd fd_;
};

// The command's object for a run that ran out of memory, made before the command runs: reporting
// it then allocates nothing. One for a run that had changed something by then, one for a run that
// had not.
struct OutOfMemoryObjects {
  std::string unchanged;
  std::string changed;
};

OutOfMemoryObjects outOfMemoryObjects(const Command& command) {
  return {command.failedObject(command, kOutOfMemory, false),
          command.failedObject(command, kOutOfMemory, true)};
}

// Nothing here allocates: the report must get out when memory has run out.
int fatal(std::string_view message, const char* detail = nullptr) {
  std::fflush(stdout);
  std::fwrite(message.data(), 1, message.size(), stdout);
  if (detail != nullptr && *detail != '\0') {
    std::fputs(" - ", stdout);
    std::fputs(detail, stdout);
  }
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return 255;
}

}  // namespace

int runApp(int argc, char** argv) {
  FlagSet flags(argc > 0 ? argv[0] : "orvel");
  models::RunParams params;
  flags.addText("pin", params.Pin, "PIN from ORVEL FMS");
  flags.addText("path", params.ConfigPath, "Path to map.yaml file or orvel.config.yaml (up)");
  flags.addBool("http", params.UseHTTP, "use HTTP instead of SSH");
  flags.addText("mode", params.MapMode, "Map command mode [UP/DOWN]");
  flags.addBool("log", params.Log, "log all the errors to the screen");
  flags.addBool("split", params.Split, "split configuration files per user");
  flags.addText("site", params.Site,
                "the prefix of *." + std::string(models::kServiceDomain) + " to target " +
                    std::string(models::kDefaultSite));
  flags.addText("format", params.Format, "data format for saving task schedule");
  flags.addBool("skip_tls", params.InsecureSkipVerify, "skip TLS");
  flags.addBool("sim", params.Sim, "simulation mode");
  flags.addBool("json", params.Json,
                "print one JSON object with the result; other output goes to standard error");
  flags.addBool("dry-run", params.DryRun,
                "show what would change (files with their diffs, posts) and change nothing");

  if (argc < 2) {
    base::print("No application passed set\n");
    base::printHint(hints::noCommand(commandNames()));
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
  if (!flags.warning().empty()) {
    std::fflush(stdout);
    std::fputs(("warning: " + flags.warning() + "\n").c_str(), stderr);
    std::fflush(stderr);
  }
  ResultChannel channel(params.Json);
  const Command* command = findCommand(argv[1]);
  if (command == nullptr) {
    // The object carries the message as the terminal shows it: whoever prints it from there gets
    // no control sequence either.
    const std::string message = "Invalid command " + base::escapeForTerminal(argv[1]);
    base::print(message + "\n");
    const std::string hint =
        base::escapeForTerminal(hints::unknownCommand(argv[1], commandNames()));
    base::printHint(hint);
    if (channel.active()) {
      models::ResultHead head;
      head.Command = base::escapeForTerminal(argv[1]);
      head.Error = message;
      head.Hint = hint;
      channel.send(codec::writeJson(head));
    }
    return 255;
  }
  const OutOfMemoryObjects outOfMemory =
      channel.active() ? outOfMemoryObjects(*command) : OutOfMemoryObjects{};
  base::ChangeList changes(params.DryRun);
  try {
    std::optional<models::Service::Record> record;
    if (command->speaksAsMachine) record = models::LoadSystem();
    models::Service service(params, std::move(record));
    Invocation call{params, service, changes};
    const Ran ran = command->run(*command, call);
    if (!ran.status) base::print(base::escapeForTerminal(ran.status.error().message()) + "\n");
    if (changes.dryRun()) base::print(changes.report());
    if (!ran.hint.empty()) base::printHint(base::escapeForTerminal(ran.hint));
    std::fflush(stdout);
    if (channel.active()) channel.send(ran.object);
    return ran.status ? 0 : 255;
  } catch (const std::bad_alloc&) {
    if (!channel.active()) throw;
    fatal(kOutOfMemory);
    channel.send(changes.changed() ? outOfMemory.changed : outOfMemory.unchanged);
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
