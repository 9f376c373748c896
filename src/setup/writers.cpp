/*
 * Writes setup configurations as YAML files and echoes on the console what may be shown. Each
 * public function settles the file name, prints, and passes the full text to writeFile, which
 * takes it through the caller's ChangeList in three steps: stage, write, commit. The split variant
 * adds no writing of its own; it repeats the single-file path once per vehicle, so naming, echo
 * and errors are the same there.
 */
#include "setup/writers.hpp"

#include <sys/types.h>

#include "base/console.hpp"
#include "base/file.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "codec/yaml.hpp"
#include "models/redact.hpp"

namespace orvel::setup {
namespace {

constexpr std::string_view kYamlSuffix = ".yaml";
constexpr mode_t kConfigFileMode = 0600;
constexpr std::string_view kCreateError = "error creating configuration file";
constexpr std::string_view kWriteError = "error writing data to file";

// Takes either configuration type, so the console echo and both kinds of file share one layout.
std::string toYaml(const auto& record) {
  return codec::writeYaml(record, codec::YamlLayout::TwoSpace);
}

// The setup flow reports a failed creation without its cause and a failed creation of the MIR
// file with it; everything else is a write failure.
Status writeFile(const std::string& path, std::string_view text, bool createErrorHasCause,
                 base::ChangeList& changes) {
  auto createError = [&](const Error& cause) {
    return createErrorHasCause ? Error::wrap(kCreateError, cause)
                               : Error(std::string(kCreateError));
  };
  // A failed stage counts as a failed creation, since no text has been written yet.
  auto file = changes.stage(path, kConfigFileMode, base::ExistingMode::Secret);
  if (!file) return createError(file.error());
  if (auto st = file->write(text); !st) return Error::wrap(kWriteError, st.error());
  if (auto failure = changes.commit(*file)) {
    // Opening can also fail as late as the commit; the failure's stage tells that apart from a
    // write problem, so the caller gets the same creation error from both places.
    if (failure->stage == base::WriteStage::Open) return createError(failure->cause);
    return Error::wrap(kWriteError, failure->cause);
  }
  return ok();
}

// The identifier becomes part of a file name in the agent's directory; anything that could name
// another directory, cut the name short or hide in it is refused rather than cleaned up.
bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !base::hasControlCharacter(name);
}

}  // namespace

std::string yamlFileName(std::string_view filename) {
  std::string name(filename);
  // "fleet" becomes "fleet.yaml", while "fleet.YAML" becomes "fleet.YAML.yaml".
  if (!name.ends_with(kYamlSuffix)) name += kYamlSuffix;
  return name;
}

Status dumpSingle(const std::string& configPath, const models::Configuration& conf,
                  const std::string& filename, base::ChangeList& changes) {
  const std::string name = yamlFileName(filename);
  base::printLine("========== WRITING CONFIG FILE ==========");
  base::printLine("ConfigPath: " + configPath);
  base::printLine("Filename: " + base::escapeForTerminal(name));
  base::printLine("IntegrationType in conf: " + base::quote(conf.IntegrationType));
  base::printLine("YAML CONTENT:");
  // Only the echoed copy is redacted; the file gets the tokens, because toYaml runs again on the
  // untouched conf.
  base::printLine(base::escapeForTerminal(toYaml(models::redactTokens(conf))));
  return writeFile(base::joinPath({configPath, name}), toYaml(conf), false, changes);
}

Status dumpSplit(const std::string& configPath, const models::Configuration& conf,
                 const std::string& filename, base::ChangeList& changes) {
  for (const models::Configuration& piece : conf.Split()) {
    // Relies on Split giving each piece a list with at least one vehicle, whose UUID tells the
    // files apart: "fleet" and "a1" lead to "fleet-a1.yaml".
    const std::string& id = piece.Vehicles->front().UUID;
    if (!isPlainFileName(id)) {
      return Error("vehicle identifier " + base::quote(id) + " cannot be used in a file name");
    }
    if (auto st = dumpSingle(configPath, piece, filename + "-" + id, changes); !st) return st;
  }
  return ok();
}

Status dumpSingleMIR(const std::string& configPath, const models::MIRConfiguration& mirConf,
                     const std::string& filename, base::ChangeList& changes) {
  const std::string name = yamlFileName(filename);
  base::printLine("========== WRITING MIR CONFIG ==========");
  return writeFile(base::joinPath({configPath, name}), toYaml(mirConf), true, changes);
}

}  // namespace orvel::setup
