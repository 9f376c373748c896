#include "hints.hpp"

#include <algorithm>
#include <cctype>

#include "models/constants.hpp"

namespace orvel::hints {

namespace {

constexpr std::string_view kUsage = "usage: orvel <command> [options]";
constexpr std::string_view kWhereHelpIs =
    "a command's options: orvel <command> -h; the manual: man orvel";

// The words; "--version" and "-version" are other spellings of version, not commands to list.
std::string commandList(const std::vector<std::string_view>& commands) {
  std::string list = "commands:";
  for (std::string_view name : commands) {
    if (name.empty() || name[0] == '-') continue;
    list += list.back() == ':' ? " " : ", ";
    list += name;
  }
  return list;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// -site names the service as an address of its own ("http://..."): nothing to say about prefixes.
bool siteIsAddress(const std::string& site) { return site.rfind("http", 0) == 0; }

// The whole service host given where only its prefix belongs ("staging.<domain>"); the prefix
// it should have been, or empty.
std::string prefixOfWholeHost(const std::string& site) {
  if (siteIsAddress(site)) return {};
  const std::string suffix = "." + std::string(models::kServiceDomain);
  if (site == models::kServiceDomain) return std::string(models::kDefaultSite);
  if (!endsWith(site, suffix) || site.size() == suffix.size()) return {};
  return site.substr(0, site.size() - suffix.size());
}

// The commands that build the service address from -site.
bool usesSiteOption(std::string_view command) {
  return command == "help" || command == "legal" || command == "init";
}

}  // namespace

size_t editDistance(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  // Three rows of the table are enough for the swap of two neighbours.
  std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const bool same = lower(a[i - 1]) == lower(b[j - 1]);
      current[j] =
          std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    before.swap(previous);
    previous.swap(current);
  }
  return previous[b.size()];
}

std::string noCommand(const std::vector<std::string_view>& commands) {
  return std::string(kUsage) + "; " + commandList(commands) + "; " + std::string(kWhereHelpIs);
}

std::string unknownCommand(std::string_view word, const std::vector<std::string_view>& commands) {
  std::string_view nearest;
  size_t best = 0;
  for (std::string_view name : commands) {
    const size_t d = editDistance(word, name);
    if (nearest.empty() || d < best) nearest = name, best = d;
  }
  // A slip is a letter or two in a word long enough that the rest still says which one it was.
  if (!nearest.empty() && best <= 2 && best * 3 <= std::max(word.size(), nearest.size())) {
    return "did you mean " + std::string(nearest) + "?";
  }
  if (!word.empty() && word[0] == '-') {
    return "the command comes first, then its options: " + std::string(kUsage) + "; " +
           commandList(commands);
  }
  return commandList(commands) + "; " + std::string(kWhereHelpIs);
}

std::string afterFailure(std::string_view command, const models::RunParams& params,
                         const Error& error, bool notEnrolled) {
  // pull-schedules checks its format before anything else, so the message is about the format.
  if (command == "pull-schedules" && params.Format != "json" && params.Format != "smach") {
    return "-format takes json or smach";
  }
  if (notEnrolled) return "this machine is not enrolled: orvel init -pin <PIN from Orvel FMS>";
  const std::string& message = error.message();
  if (usesSiteOption(command)) {
    if (const std::string prefix = prefixOfWholeHost(params.Site); !prefix.empty()) {
      return "-site takes only the prefix of the service host: -site " + prefix;
    }
    if (contains(message, "Could not resolve host") && !siteIsAddress(params.Site) &&
        params.Site != models::kDefaultSite) {
      return "-site takes the prefix of the service host (https://<site>." +
             std::string(models::kServiceDomain) + "); check it, or run orvel doctor";
    }
  }
  if (command == "help" || command == "legal") {
    // The command word is never read as an option: "orvel -h" alone is an unknown command.
    return "the built-in help is orvel help -h (any command takes -h) and man orvel";
  }
  if (command == "maps") {
    if (params.MapMode != "up" && params.MapMode != "down") return "-mode takes up or down";
    if (params.ConfigPath.empty()) {
      return "-path names, with -mode up, the map description to upload (map.yaml); with -mode "
             "down, a YAML file only checked to exist and read (the agent configuration, or "
             "~/.orvel/cfg.yaml)";
    }
  }
  return {};
}

}  // namespace orvel::hints
