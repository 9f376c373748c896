/*
 * Run takes one setup from the enrolled record to the written agent configuration. The record's
 * token fetches the fleet configuration, whose integration type then chooses the package folder,
 * the configuration directory and, unless the run is simulated, where the run ends: after the
 * repository, after the MIR-family file, or after posting the configuration back. One ChangeList
 * goes through the helpers: it decides whether an action is carried out, holds the secrets to mask
 * and gathers the written files until addFileSteps takes them. Secrets therefore have to be
 * registered before the writes that might show them.
 */
#include "setup/command.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/console.hpp"
#include "base/file.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "base/user.hpp"
#include "codec/json.hpp"
#include "models/answers.hpp"
#include "models/environment.hpp"
#include "models/fleets.hpp"
#include "models/mir_environment.hpp"
#include "models/redact.hpp"
#include "models/system.hpp"
#include "setup/paths.hpp"
#include "setup/requests.hpp"
#include "setup/writers.hpp"
#include "utils/git.hpp"

namespace orvel::setup {

namespace {

void banner(std::string_view title) {
  base::printLine("========== " + std::string(title) + " ==========");
}

// The value can come from the service or the environment, so its control characters are escaped;
// the label is printed as it stands and should be fixed text.
void labelled(std::string_view label, std::string_view value) {
  base::printLine(std::string(label) + " " + base::escapeForTerminal(value));
}

// The files written since the last step, each one step of the result.
void addFileSteps(base::ChangeList& changes, models::SetupResult& result, std::string_view step) {
  // Call this directly after a successful write, because files not yet taken would be listed under
  // the name of the next step.
  for (models::FileResult& file : models::TakeFileResults(changes)) {
    result.Steps.push_back({std::string(step),
                            std::move(file.Result),
                            std::move(file.Path),
                            std::move(file.Mode),
                            {}});
  }
}

// SetupRepo is not given the ChangeList, so a clone or an update has to be marked as a change here
// by hand.
void addRepoStep(base::ChangeList& changes, models::SetupResult& result, const std::string& dir,
                 const utils::RepoOutcome& outcome) {
  using Kind = utils::RepoOutcome::Kind;
  const char* done = outcome.kind == Kind::Cloned    ? "cloned"
                     : outcome.kind == Kind::Updated ? "updated"
                                                     : "unchanged";
  if (outcome.kind != Kind::Unchanged) changes.markChanged();
  // The fields are step, result, path, mode and commit; a repository has no file mode to report.
  result.Steps.push_back({"agent-repo", done, dir, {}, outcome.commit});
}

// A dry run's repository step: what SetupRepo would do, asked of the remote without fetching.
Status planRepo(base::ChangeList& changes, models::SetupResult& result, const std::string& dir,
                const utils::RepoPrediction& predicted) {
  using Kind = utils::RepoPrediction::Kind;
  // Only the messages use the escaped forms; the result and the ChangeList receive the directory
  // unaltered.
  const std::string shownDir = base::escapeForTerminal(dir);
  const std::string address = base::escapeForTerminal(predicted.address);
  switch (predicted.kind) {
    case Kind::Clone:
      // The last argument says whether the action counts as a change to this machine. What
      // carryOut returns is ignored because this function runs in a dry run only.
      changes.carryOut("clone", dir, "would clone " + address + " into " + shownDir, true);
      result.Steps.push_back({"agent-repo", "cloned", dir, {}, {}});
      break;
    case Kind::Update:
      changes.carryOut("update", dir,
                       "would update " + shownDir + " from origin (" + predicted.localCommit +
                           " -> " + predicted.remoteCommit + ")",
                       true);
      // The step names the commit the update would end on: with localCommit a1 and remoteCommit b2
      // the message shows "a1 -> b2" and the step carries b2.
      result.Steps.push_back({"agent-repo", "updated", dir, {}, predicted.remoteCommit});
      break;
    case Kind::Unchanged:
      changes.carryOut("unchanged", dir, "unchanged " + shownDir + " (origin has nothing new)",
                       false);
      result.Steps.push_back({"agent-repo", "unchanged", dir, {}, predicted.localCommit});
      break;
  }
  return ok();
}

// Nothing a dry run shows may carry the secrets that this run handles.
void maskSecrets(base::ChangeList& changes, const models::SystemConfiguration& system,
                 const models::Configuration& conf) {
  // The access token and the MIR passwords are not known yet at this point; Run registers them
  // itself as soon as it has them.
  changes.addSecret(system.Token);
  if (conf.InfluxDetails.Token) changes.addSecret(*conf.InfluxDetails.Token);
  if (conf.Vehicles) {
    for (const models::Vehicle& vehicle : *conf.Vehicles) changes.addSecret(vehicle.Token);
  }
}

// The integration type the repository step will clone for: the fleet's, else the one exported.
std::string repositoryType(const models::Configuration& conf) {
  // Run puts a fleet type that is not empty into env.IntegrationType, so the same order here makes
  // the token question concern the repository that is really cloned. A fleet type of OTTO beats an
  // exported ROS.
  if (!conf.IntegrationType.empty()) return conf.IntegrationType;
  const char* exported = std::getenv("INTEGRATION_TYPE");
  return exported != nullptr ? exported : "";
}

// What this run's questions are answered with. With -json and no console, standard input holds
// the answers, and it is read only when a question needs them: the MIR-family logins, or
// ACCESS_TOKEN when the repository is private and the environment has none (which then wins over
// the answers). A run that asks nothing never waits on a standard input that stays open.
struct GivenAnswers {
  // Empty when no question needed answers or none were given ahead; Run then passes a null pointer
  // on.
  std::optional<models::Answers> answers;
  std::string accessToken;  // kept here, never exported: every child would inherit it
};

Result<GivenAnswers> answersFor(const models::RunParams& params,
                                const models::Configuration& conf) {
  GivenAnswers given;
  // getenv returns null for an unset variable, which must not be assigned to a string. Unset and
  // empty both leave accessToken empty.
  if (const char* token = std::getenv("ACCESS_TOKEN")) given.accessToken = token;
  // A simulated run ends before the repository and the MIR logins, so it has no questions.
  if (params.Sim) return given;
  const bool asksMir = isMirFamily(conf.IntegrationType);
  // The order matters: NeedsAccessToken is called only when the environment supplied no token.
  const bool asksToken = given.accessToken.empty() && utils::NeedsAccessToken(repositoryType(conf));
  if (!asksMir && !asksToken) return given;
  auto answers = models::AnswersGivenAhead(params);
  if (!answers) return answers.error();
  given.answers = std::move(*answers);
  // This also applies when only the MIR logins called for the answers: an access token among them
  // is taken along.
  if (given.answers && given.accessToken.empty() && given.answers->AccessToken) {
    given.accessToken = *given.answers->AccessToken;
  }
  // A missing answer stops the run before anything is written.
  if (given.answers && asksMir) {
    if (auto st = models::CheckMirAnswers(conf, *given.answers); !st) return st.error();
  }
  return given;
}

// Makes sure the directory exists. mkdir creates the last path component only, so the package has
// to be in place before this is called.
Status ensureConfigDirectory(const std::string& configPath, base::ChangeList& changes,
                             models::SetupResult& result) {
  struct stat st {};
  if (::stat(configPath.c_str(), &st) == 0) return ok();
  // Only a missing entry leads to creation. Another failure, such as a denied search permission,
  // leaves open whether the directory exists, so the run stops.
  if (errno != ENOENT) {
    return Error::wrap("error accessing configuration path",
                       base::systemError("stat", configPath, errno));
  }
  // The step is added before carryOut so that a dry run lists it too; a failed mkdir takes it out
  // again.
  result.Steps.push_back({"config-directory", "created", configPath, {}, {}});
  if (!changes.carryOut("create-directory", configPath,
                        "would create directory " + base::escapeForTerminal(configPath), true)) {
    return ok();
  }
  base::printLine("Config path does not exist, creating directory");
  // The process umask narrows this mode: 022 gives 0755.
  if (::mkdir(configPath.c_str(), 0777) != 0) {
    result.Steps.pop_back();
    return Error::wrap("error creating configuration directory",
                       base::systemError("mkdir", configPath, errno));
  }
  changes.markChanged();
  return ok();
}

// Clones or updates the agent's repository; a dry run only asks the remote what it holds.
Status provisionRepo(const models::RunParams& params, const models::RosEnvironment& env,
                     const std::string& packagePath, const std::string& accessToken,
                     base::ChangeList& changes, models::SetupResult& result) {
  // Both branches below send their errors through here, so a dry run and a real one report alike.
  // The hint depends on the exact message text, so rewording or wrapping it in utils would lose
  // the hint.
  const auto refused = [](const Error& error) {
    if (error.message() == "authentication required") {
      return Error("Invalid ACCESS_TOKEN. Contact Orvel FMS support for help.");
    }
    return Error::wrap("error setting up repository", error);
  };
  // SetupRepo cannot see that a run is dry, so this branch has to come before it.
  if (changes.dryRun()) {
    auto predicted = utils::PredictRepo(packagePath, params.UseHTTP, env.ROSVersion,
                                        env.IntegrationType, accessToken);
    if (!predicted) return refused(predicted.error());
    return planRepo(changes, result, packagePath, *predicted);
  }
  utils::RepoOutcome repo;
  if (auto st = utils::SetupRepo(packagePath, params.UseHTTP, env.ROSVersion, env.IntegrationType,
                                 accessToken, &repo);
      !st) {
    return refused(st.error());
  }
  addRepoStep(changes, result, packagePath, repo);
  return ok();
}

}  // namespace

// The first failure returns at once: steps added so far stay in the result, and what was already
// written or cloned stays in place.
Status Run(const models::RunParams& params, models::Service& service, base::ChangeList& changes,
           models::SetupResult& result) {
  banner("SETUP START");
  const models::Service::Record& loaded = service.record();
  if (!loaded) return Error::wrap("error retrieving system", loaded.error());
  // The first star takes the value out of the result, the second reaches the configuration it
  // holds, so the error test has to come first.
  const models::SystemConfiguration& system = **loaded;

  base::printLine("Loaded system configuration");
  base::print("System Site: " + system.Site + "\n");
  // Only the presence of the token is printed, not its value.
  base::print("System Token present: " + std::string(base::boolText(!system.Token.empty())) + "\n");
  base::print("System MQTT ID: " + base::quote(system.MqttID) + "\n");

  auto fetched = GetConfiguration(system.Token, service, system);
  if (!fetched) return Error::wrap("error retrieving configuration", fetched.error());
  const models::Configuration& conf = *fetched;
  result.IntegrationType = conf.IntegrationType;
  // The vehicle tokens are known only after the fetch, and the first use of the ChangeList for a
  // file follows below, so this belongs between the two.
  maskSecrets(changes, system, conf);
  auto given = answersFor(params, conf);
  if (!given) return given.error();
  changes.addSecret(given->accessToken);

  banner("CONFIG FROM BACKEND");
  base::print("IntegrationType: " + base::quote(conf.IntegrationType) + "\n");
  base::print("Full conf: " + models::describeRedacted(conf) + "\n");
  base::printLine(std::string(41, '='));

  auto user = base::currentUser();
  if (!user) return Error::wrap("error retrieving user", user.error());
  labelled("Username:", user->name);
  labelled("Home Dir:", user->home);
  // The device configuration, the simulation file and the MIR-family file go here; other
  // configuration files go to the resolved configPath.
  const std::string homeConfigPath = base::joinPath({user->home, ".orvel/"});

  // A ROS fleet skips this download even with an MQTT ID. Standing before the simulation branch,
  // it applies to simulated runs as well.
  if (!system.MqttID.empty() && conf.IntegrationType != "ROS") {
    base::printLine("MQTT ID detected → downloading device configuration");
    if (auto st = DownloadDeviceConfiguration(system, homeConfigPath, service, changes); !st) {
      return Error::wrap("error downloading device configuration", st.error());
    }
    addFileSteps(changes, result, "device-configuration");
  }

  if (params.Sim) {
    base::printLine("Simulation mode active → only writing config.yaml");
    // Simulation writes a single file whatever params.Split says, and returns before git, the
    // repository and the post are reached.
    if (auto st = dumpSingle(homeConfigPath, conf, "config", changes); !st) return st;
    addFileSteps(changes, result, "file");
    banner("SETUP END");
    return ok();
  }

  auto detected = models::GetEnvironment();
  if (!detected) return Error::wrap("error retrieving environment", detected.error());
  // A copy, since the fleet's integration type may replace the detected one below.
  models::RosEnvironment env = *detected;
  banner("ENVIRONMENT");
  base::print("ROS Version: " + base::quote(env.ROSVersion) + "\n");
  base::print("WorkDir: " + base::quote(env.WorkDir) + "\n");

  if (auto st = utils::FindGit(); !st) return Error::wrap("error validating git", st.error());

  // With an empty fleet type, the variable and env keep what they had.
  if (!conf.IntegrationType.empty()) {
    ::setenv("INTEGRATION_TYPE", conf.IntegrationType.c_str(), 1);
    env.IntegrationType = conf.IntegrationType;
    labelled("INTEGRATION_TYPE env var set to:", conf.IntegrationType);
  }
  // With WorkDir /work and type KEENON this gives /work/keenon.
  const std::string packagePath =
      base::joinPath({env.WorkDir, packageDirName(conf.IntegrationType)});

  banner("PACKAGE SELECTION");
  labelled("Integration Type:", conf.IntegrationType);
  labelled("Package path:", packagePath);

  // This precedes the configuration directory, which is resolved below packagePath and would
  // otherwise be created before its parent.
  if (auto st = provisionRepo(params, env, packagePath, given->accessToken, changes, result); !st) {
    return st;
  }

  const char* custom = std::getenv("CONFIG_PATH");
  const std::string customConfigPath = custom ? custom : "";
  banner("CONFIG PATH RESOLUTION");
  labelled("Custom CONFIG_PATH:", customConfigPath);
  const std::string configPath =
      resolveConfigPath(packagePath, customConfigPath, conf.IntegrationType, env.ROSVersion);
  labelled("Resolved configPath:", configPath);
  // An empty path means that the type has no configuration directory, so none is created.
  if (!configPath.empty()) {
    if (auto st = ensureConfigDirectory(configPath, changes, result); !st) return st;
  }

  // Such a fleet still gets its repository, but no config file is written and nothing is posted.
  if (conf.IntegrationType == "VDA5050") {
    base::printLine("VDA5050 integration detected → no configuration required");
    banner("SETUP END");
    return ok();
  }

  if (isMirFamily(conf.IntegrationType)) {
    base::printLine("MIR-family integration detected");
    const models::MIRConfiguration mirConf =
        models::GetMIREnvironmentConfiguration(conf, given->answers ? &*given->answers : nullptr);
    // The passwords first appear in mirConf, and they must be registered before dumpSingleMIR
    // hands the file to the ChangeList.
    if (mirConf.MIRVehicles) {
      for (const auto& vehicle : *mirConf.MIRVehicles) changes.addSecret(vehicle.Password);
    }
    if (auto st = dumpSingleMIR(homeConfigPath, mirConf, "config", changes); !st) return st;
    addFileSteps(changes, result, "file");
    banner("SETUP END");
    return ok();
  }

  if (auto st = params.Split ? dumpSplit(configPath, conf, "config", changes)
                             : dumpSingle(configPath, conf, "config", changes);
      !st) {
    return st;
  }
  addFileSteps(changes, result, "file");
  banner("CONFIG WRITTEN");
  base::print("IntegrationType written: " + base::quote(conf.IntegrationType) + "\n");

  // The record that opened the fetched configuration seals it again. This happens outside the
  // carryOut test, so a dry run also reports a sealing error.
  auto sealed = system.EncryptString(codec::writeJson(conf));
  if (!sealed) return Error::wrap("error encrypting environment", sealed.error());
  // Made on every run; it changes nothing on this machine.
  if (changes.carryOut("post", "", "would post the configuration back", false)) {
    // The files are already written here; a refused post makes the run fail but leaves them in
    // place.
    if (auto st = SendToFMS(*sealed, system.Token, service, params.Log); !st) {
      return Error::wrap("error sending configuration to Orvel FMS", st.error());
    }
    // Added only once the service has accepted the post, so unlike the repository step it does not
    // appear in a dry run.
    result.Steps.push_back({"posted", "posted", {}, {}, {}});
  }
  banner("SETUP END");
  return ok();
}

}  // namespace orvel::setup
