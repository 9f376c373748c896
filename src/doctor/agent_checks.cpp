// The robot side: the ROS workspace, the agent package and its repository, the agent's files,
// SSH access to the code host, and free space.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/path.hpp"
#include "base/text.hpp"
#include "doctor/check.hpp"
#include "models/repositories.hpp"
#include "setup/paths.hpp"
#include "utils/git_inspect.hpp"

namespace orvel::doctor {
namespace {

// The limit is exact: checkDisk warns only below it, so 104857600 bytes free still passes. The
// warning text there spells out "100 MiB" by hand and has to change together with this value.
constexpr unsigned long long kLowSpaceBytes = 100ull * 1024 * 1024;

// An unset variable and one set to nothing both come back as "", so callers test only for
// emptiness.
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// stat follows symbolic links, so a link that leads to a directory counts as one. A path that
// cannot be examined, for whatever reason, counts as no directory.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The agent package folders that stand in the workspace, in the order of the package table.
std::vector<setup::PackageFolder> foldersIn(const std::string& workspace) {
  std::vector<setup::PackageFolder> found;
  for (const auto& folder : setup::packageFolders()) {
    if (isDirectory(base::joinPath({workspace, folder.folder}))) found.push_back(folder);
  }
  // The default folder is tested apart from the table and comes last, with "ROS" as its
  // integration type. checkIntegration relies on the number of entries: exactly one settles the
  // type, several leave it open.
  if (isDirectory(base::joinPath({workspace, setup::kDefaultPackageFolder}))) {
    found.push_back({"ROS", setup::kDefaultPackageFolder});
  }
  return found;
}

std::string typeText(const std::string& type) {
  return type.empty() ? "none (the ROS agent)" : base::quote(type);
}

// Whole MiB are cut, not rounded, so one byte under the low-space limit reads "99 MiB" and never
// "100 MiB". From 1 GiB up there is one decimal: 1610612736 bytes give "1.5 GiB".
std::string sizeText(unsigned long long bytes) {
  char text[32];
  if (bytes >= 1024ull * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f GiB",
                  static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
  } else {
    std::snprintf(text, sizeof text, "%llu MiB", bytes / (1024 * 1024));
  }
  return text;
}

// A directory that does not exist yet will be created in its nearest existing ancestor.
std::string existingAncestor(std::string path) {
  // Climbs one parent at a time: with /home/u/.orvel missing and /home/u present, the answer is
  // /home/u. The tests for "/" and "." stop the climb where a further step up would lead nowhere
  // new. Something that exists but is not a directory is passed over as well.
  while (!path.empty() && path != "/" && path != "." && !isDirectory(path)) {
    path = base::dirName(path);
  }
  return path.empty() ? "." : path;
}

// The files setup writes that hold fleet tokens or robot credentials, where they exist.
std::vector<std::string> agentFiles(const Context& context) {
  std::vector<std::string> files;
  if (!context.home.empty()) {
    // setup -sim and the MIR family write config.yaml here; the device export may hold broker
    // credentials.
    files.push_back(base::joinPath({context.home, ".orvel", "config.yaml"}));
    files.push_back(base::joinPath({context.home, ".orvel", "device_configuration.yaml"}));
  }
  // The configuration directory depends on the package path, the integration type and the ROS
  // version. Without them only the files under the home directory are listed; those are added
  // without a test, and checkAgentFiles passes over the ones that are missing.
  if (!context.integration || context.integration->packagePath.empty() || !context.ros) {
    return files;
  }
  const std::string configPath =
      setup::resolveConfigPath(context.integration->packagePath, variable("CONFIG_PATH"),
                               context.integration->packageType, context.ros->ROSVersion);
  if (configPath.empty()) return files;
  // One config.yaml, or config-<vehicle>.yaml per vehicle when setup split the configuration.
  if (DIR* dir = ::opendir(configPath.c_str())) {
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      // Both ends of the name must match: config-7.yaml is taken, config.yaml.bak is not.
      if (name == "config.yaml" || (name.starts_with("config-") && name.ends_with(".yaml"))) {
        // The name is copied because the view points into the directory entry, which the next
        // readdir may overwrite.
        names.emplace_back(name);
      }
    }
    ::closedir(dir);
    // readdir promises no order; sorting keeps the report the same from run to run.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) files.push_back(base::joinPath({configPath, name}));
  }
  return files;
}

}  // namespace

Finding checkRos(Context& context) {
  auto env = models::GetEnvironment();
  if (!env) {
    return Finding::failed(
        env.error().message(),
        "source the workspace's setup file (it sets ROS_PACKAGE_PATH or "
        "COLCON_PREFIX_PATH), or set PACKAGE_PATH to the workspace's src folder");
  }
  const std::string version =
      env->ROSVersion.empty() ? "ROS version not set (ROS_VERSION)" : "ROS " + env->ROSVersion;
  const std::string distro =
      env->ROSDistro.empty() ? "distribution not set (ROS_DISTRO)" : env->ROSDistro;
  const std::string about = version + ", " + distro;
  // This returns before context.ros is set, so later checks see no ROS environment at all instead
  // of one with an empty workspace path.
  if (env->WorkDir.empty()) {
    return Finding::failed(
        about + "; the package path names no workspace first",
        "remove the empty entry at the start of PACKAGE_PATH or ROS_PACKAGE_PATH");
  }
  // Stored before the workspace itself is examined, so that checks which run after this one
  // whatever it found can still use the version and the path when the directory is missing or not
  // writable.
  context.ros = *env;
  const std::string workspace = "workspace " + env->WorkDir;
  struct stat st {};
  if (::stat(env->WorkDir.c_str(), &st) != 0) {
    return Finding::failed(about + "; " + workspace + ": " + std::strerror(errno),
                           "create the workspace, or point the package path at the right one");
  }
  if (!S_ISDIR(st.st_mode)) {
    return Finding::failed(about + "; " + workspace + " is not a directory",
                           "point the package path at the workspace's src folder");
  }
  // Creating entries in a directory takes both write and search permission, hence the two bits.
  // access judges by the real user ID, not the effective one.
  if (::access(env->WorkDir.c_str(), W_OK | X_OK) != 0) {
    return Finding::failed(about + "; " + workspace + " is not writable by this user",
                           "run orvel as the workspace's owner, or give this user write access");
  }
  return Finding::ok(about + "; " + workspace + " exists and is writable");
}

Finding checkIntegration(Context& context) {
  Integration integration;
  const std::string fromEnvironment = variable("INTEGRATION_TYPE");
  // A fleet configuration wins even when its type is empty. With an empty fleet type and
  // INTEGRATION_TYPE=X, packageType stays "" and repoType becomes "X": the variable then chooses
  // the repository but not the package folder.
  if (context.fleet) {
    integration.packageType = context.fleet->IntegrationType;
    // setup takes the repository of INTEGRATION_TYPE when the fleet names no type.
    integration.repoType =
        integration.packageType.empty() ? fromEnvironment : integration.packageType;
    integration.source = "the fleet configuration";
  } else if (!fromEnvironment.empty()) {
    integration.packageType = integration.repoType = fromEnvironment;
    integration.source = "INTEGRATION_TYPE";
  } else if (context.ros) {
    const auto found = foldersIn(context.ros->WorkDir);
    // With several packages present nothing tells which one belongs to the fleet, so the check
    // asks for the variable. This and the other warnings return without setting
    // context.integration, which makes checkAgentRepo skip.
    if (found.size() > 1) {
      std::string names;
      for (const auto& f : found) names += (names.empty() ? "" : ", ") + std::string(f.folder);
      return Finding::warning(
          "the service gave none, INTEGRATION_TYPE is not set, and the workspace holds several "
          "agent packages (" +
              names + ")",
          "set INTEGRATION_TYPE to the fleet's integration type");
    }
    if (found.empty()) {
      return Finding::warning(
          "unknown: the service gave none, INTEGRATION_TYPE is not set, and the workspace holds "
          "no agent package",
          "run orvel setup once the enrolment works, or set INTEGRATION_TYPE");
    }
    // Exactly one folder is left at this point, so front() is valid.
    integration.packageType = integration.repoType = std::string(found.front().integrationType);
    integration.source =
        "the package folder " + std::string(found.front().folder) + " in the workspace";
  } else {
    return Finding::warning(
        "unknown: the service gave none, INTEGRATION_TYPE is not set, and "
        "there is no workspace to look in",
        "set INTEGRATION_TYPE, or fix the checks above");
  }
  // Without a workspace packagePath stays "", which agentFiles and checkDisk test before they use
  // it.
  if (context.ros) {
    integration.packagePath =
        base::joinPath({context.ros->WorkDir, setup::packageDirName(integration.packageType)});
  }
  std::string detail = typeText(integration.packageType) + " from " + integration.source;
  if (!integration.packagePath.empty()) detail += "; package " + integration.packagePath;
  context.integration = integration;
  return Finding::ok(detail);
}

Finding checkAgentRepo(Context& context) {
  if (!context.integration) return Finding::skipped("the integration type is unknown");
  const std::string& dir = context.integration->packagePath;
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link here is reported as not a directory even
  // when it leads to one. An empty packagePath gives ENOENT and ends in the skip below; therefore
  // context.ros, which was set whenever the path is not empty, can be dereferenced further down.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return Finding::skipped("no agent package at " + dir + " yet");
    return Finding::failed(dir + ": " + std::strerror(errno), "check the workspace's permissions");
  }
  if (!S_ISDIR(st.st_mode)) {
    return Finding::failed(dir + " is not a directory",
                           "move it away and run orvel setup to clone the agent");
  }
  const std::string expected = models::GetGitRepoURL(context.integration->repoType,
                                                     context.ros->ROSVersion, context.useHttp());
  auto report = utils::InspectRepository(dir, expected);
  if (!report) {
    return Finding::failed(dir + " is not a Git repository: " + report.error().message(),
                           "move it away and run orvel setup to clone the agent");
  }
  if (report->bare) {
    return Finding::failed(dir + " is a bare repository, without the agent's files",
                           "move it away and run orvel setup to clone the agent");
  }
  if (report->originUrl.empty()) {
    return Finding::failed(
        dir + " has no remote \"origin\"; expected " + shownAddress(report->expectedUrl),
        "git -C " + base::shellQuote(dir) + " remote add origin " +
            base::shellQuote(shownAddress(expected)));
  }
  // The comparison uses the expected address as the inspection reports it, while the suggested
  // command carries the address that was passed in. Both go through shownAddress, so credentials
  // do not reach the output.
  if (report->originUrl != report->expectedUrl) {
    return Finding::failed("origin is " + shownAddress(report->originUrl) + ", expected " +
                               shownAddress(report->expectedUrl),
                           "git -C " + base::shellQuote(dir) + " remote set-url origin " +
                               base::shellQuote(shownAddress(expected)) +
                               " (or move the folder away and run orvel setup)");
  }
  std::string detail = dir + ": origin " + shownAddress(report->originUrl);
  if (!report->branch.empty()) detail += ", branch " + report->branch;
  // Both a local change and a missed update are worth knowing at once.
  std::vector<std::string> concerns, hints;
  // Concerns and hints are added in step, local changes first: the joined hint then reads "commit,
  // stash or undo them ..., then run orvel setup ...", the order in which the operator has to act.
  if (report->changedFiles > 0) {
    concerns.push_back(std::to_string(report->changedFiles) +
                       (report->changedFiles == 1 ? " tracked file" : " tracked files") +
                       " changed locally");
    hints.push_back("git -C " + base::shellQuote(dir) +
                    " status shows the changes; commit, stash or undo them so that orvel setup "
                    "can update the agent");
  }
  if (report->behind > 0) {
    concerns.push_back(std::to_string(report->behind) +
                       (report->behind == 1 ? " commit" : " commits") + " behind " +
                       report->upstream + " (as the local refs know)");
    hints.push_back("run orvel setup to update the agent");
  }
  if (!concerns.empty()) {
    std::string text, hint;
    for (const auto& c : concerns) text += "; " + c;
    for (const auto& h : hints) hint += (hint.empty() ? "" : ", then ") + h;
    return Finding::warning(detail + text, hint);
  }
  // Reached only with nothing changed and nothing behind. Without an upstream there was nothing to
  // compare with, so the text makes no claim about being up to date.
  if (!report->upstream.empty()) detail += ", up to date with " + report->upstream;
  return Finding::ok(detail + ", no local changes");
}

Finding checkAgentFiles(Context& context) {
  std::vector<std::string> open, openFiles;
  std::vector<std::string> links;
  std::size_t seen = 0;
  for (const std::string& file : agentFiles(context)) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) continue;
    ++seen;
    // Links are set apart before the mode test because a link's own mode, commonly 0777 on Linux,
    // says nothing about its target and would look open to everyone.
    if (S_ISLNK(st.st_mode)) {
      links.push_back(file);
    } else if ((st.st_mode & S_IRWXO) != 0) {
      open.push_back(file + " (mode " + modeText(st.st_mode) + ")");
      // The bare path is kept beside the text with the mode, because the chmod command in the hint
      // needs paths it can quote.
      openFiles.push_back(file);
    }
  }
  // Open files take precedence: when there are links too, the finding names only the open files,
  // and the links appear once those are closed.
  if (!open.empty()) {
    std::string list, names;
    for (const auto& f : open) list += (list.empty() ? "" : ", ") + f;
    for (const auto& f : openFiles) names += " " + base::shellQuote(f);
    return Finding::failed("open to other users: " + list, "chmod o-rwx" + names);
  }
  if (!links.empty()) {
    std::string list;
    for (const auto& f : links) list += (list.empty() ? "" : ", ") + f;
    return Finding::warning("symbolic links, whose targets' modes are not checked: " + list,
                            "make sure the targets keep no permission bit for other users");
  }
  if (seen == 0) return Finding::ok("none written yet");
  return Finding::ok(std::to_string(seen) + (seen == 1 ? " file" : " files") +
                     ", none open to other users");
}

Finding checkSsh(Context& context) {
  if (context.useHttp()) return Finding::skipped("HTTPS repository addresses in use (-http=true)");
  // An unknown type or version does not stop this check; the empty strings are passed on to the
  // address lookup.
  const std::string type = context.integration ? context.integration->repoType : "";
  const std::string version = context.ros ? context.ros->ROSVersion : "";
  const std::string address = models::GetGitRepoURL(type, version, false);
  auto host = utils::SshHostOf(address);
  if (!host) {
    return Finding::failed(shownAddress(address) + " is not an SSH address",
                           "check the repository address variable for SSH (<TYPE>_REPO_GIT_URL)");
  }
  // An agent that cannot be asked and an agent without keys are told apart, because the first
  // needs starting and the second only needs ssh-add.
  auto keys = utils::CountSshAgentKeys();
  if (!keys) {
    return Finding::failed("no SSH agent: " + keys.error().message(),
                           "start one (eval \"$(ssh-agent)\") and add the key the code host "
                           "knows (ssh-add <key file>)");
  }
  if (*keys == 0) {
    return Finding::failed("the SSH agent holds no key",
                           "add the key the code host knows: ssh-add <key file>");
  }
  // OpenSSH lists a host on a port other than 22 as [host]:port in known_hosts, so port 2222 is
  // shown as "[host]:2222". ssh-keyscan takes the port through -p instead, which is why the hint
  // below builds it separately.
  const std::string name =
      host->port == 22 ? host->host : "[" + host->host + "]:" + std::to_string(host->port);
  const auto known = utils::FindKnownHost(*host);
  if (known.listing.empty()) {
    std::string consulted;
    for (const auto& f : known.consulted) consulted += (consulted.empty() ? "" : ", ") + f;
    return Finding::failed("no known-hosts entry for " + name + " in " + consulted,
                           "add the code host's key after checking its fingerprint: ssh-keyscan " +
                               (host->port == 22 ? "" : "-p " + std::to_string(host->port) + " ") +
                               base::shellQuote(host->host) + " >> ~/.ssh/known_hosts");
  }
  return Finding::ok("the agent holds " + std::to_string(*keys) + (*keys == 1 ? " key" : " keys") +
                     "; " + name + " is known in " + known.listing.front());
}

Finding checkDisk(Context& context) {
  std::vector<std::pair<std::string, std::string>> places;  // {label, directory to measure}
  if (!context.home.empty()) {
    places.emplace_back("~/.orvel", existingAncestor(base::joinPath({context.home, ".orvel"})));
  }
  // The package path lies inside the workspace, so it stands in for it; the workspace is measured
  // by itself only when no package path is known.
  if (context.integration && !context.integration->packagePath.empty()) {
    places.emplace_back(context.integration->packagePath,
                        existingAncestor(context.integration->packagePath));
  } else if (context.ros && !context.ros->WorkDir.empty()) {
    places.emplace_back(context.ros->WorkDir, existingAncestor(context.ros->WorkDir));
  }
  if (places.empty())
    return Finding::skipped("neither the home directory nor a workspace is known");
  std::string detail;
  std::string low;
  for (const auto& [label, dir] : places) {
    struct statvfs fs {};
    // One directory that cannot be measured fails the whole check, and sizes already collected for
    // earlier places are dropped.
    if (::statvfs(dir.c_str(), &fs) != 0) {
      return Finding::failed(dir + ": " + std::strerror(errno),
                             "check that " + base::shellQuote(dir) + " is reachable");
    }
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize; 25600 blocks of
    // 4096 bytes make exactly 100 MiB. Widening both factors first keeps the product from
    // overflowing where those types are 32 bits wide.
    const unsigned long long free =
        static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_frsize);
    detail += (detail.empty() ? "" : ", ") + label + " " + sizeText(free) + " free";
    // Only the first place that is short of space is kept for the hint; the detail still lists the
    // free space of each one.
    if (free < kLowSpaceBytes && low.empty()) low = dir;
  }
  if (!low.empty()) {
    return Finding::warning(detail + " (under 100 MiB)",
                            "free space on the file system of " + base::shellQuote(low) +
                                ": setup clones the agent and maps are downloaded there");
  }
  return Finding::ok(detail);
}

}  // namespace orvel::doctor
