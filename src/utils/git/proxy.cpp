/*
 * Works out the proxy libgit2 would use for an address and gathers the proxy values its messages
 * might quote. checkTransferProxy opens the configuration, lets proxyFor choose through a lookup
 * function, and has net::checkProxy judge the choice; proxySettings collects values whatever the
 * address. A configuration that cannot be opened counts as one with no settings.
 */
#include "utils/git/proxy.hpp"

#include "base/text.hpp"
#include "net/address.hpp"
#include "utils/git/common.hpp"

namespace orvel::utils::git {
namespace {

using Config = Owned<git_config, git_config_free>;

constexpr std::string_view kSettingPrefix = "the Git setting ";

// Without a repository the user's default configuration is opened. A failure gives null, and its
// error is cleared so that it is not taken for the cause of a later one.
Config configOf(git_repository* repo) {
  git_config* config = nullptr;
  const int rc = ignoringLibraryLeaks([&] {
    return repo != nullptr ? git_repository_config(&config, repo)
                           : git_config_open_default(&config);
  });
  if (rc < 0) git_error_clear();
  return Config(rc < 0 ? nullptr : config);
}

std::optional<std::string> lookUp(git_config* config, const std::string& name) {
  git_config_entry* entry = nullptr;
  if (config == nullptr || git_config_get_entry(&entry, config, name.c_str()) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  std::optional<std::string> value;
  // An entry without a value counts as unset, while an empty string is returned as a value. The
  // text is copied before the entry that holds it is freed.
  if (entry != nullptr && entry->value != nullptr) value = entry->value;
  git_config_entry_free(entry);
  return value;
}

// The addresses libgit2 looks http.<address>.proxy up by, longest first: the whole address, then
// cut back one path step at a time, with and without the closing "/", down to scheme and host.
std::vector<std::string> addressSteps(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {std::string(url)};
  const size_t authorityEnd = url.find('/', scheme + 3);
  std::string current(url.substr(0, url.find_first_of("?#")));
  std::vector<std::string> steps;
  while (true) {
    steps.push_back(current);
    if (authorityEnd == std::string_view::npos || current.size() <= authorityEnd) break;
    if (current.back() == '/') {
      current.pop_back();
    } else {
      current.resize(current.rfind('/') + 1);
    }
  }
  return steps;
}

std::string settingName(const std::string& name) {
  // The address inside http.<address>.proxy may hold credentials of its own.
  constexpr std::string_view kHttp = "http.", kProxy = ".proxy";
  // The length test matters because the prefix and suffix share a dot in "http.proxy": its 10
  // characters are fewer than 5 + 6, and the subtraction below would wrap.
  if (name.size() > kHttp.size() + kProxy.size() && name.starts_with(kHttp) &&
      name.ends_with(kProxy)) {
    const std::string address =
        name.substr(kHttp.size(), name.size() - kHttp.size() - kProxy.size());
    return std::string(kSettingPrefix) + "http." +
           net::shownAddress(address, net::AddressForm::Url) + ".proxy";
  }
  return std::string(kSettingPrefix) + name;
}

}  // namespace

std::optional<net::ProxySetting> proxyFor(std::string_view url, const ConfigLookup& config,
                                          const net::Environment& environment) {
  const bool https = base::startsWithFoldAscii(url, "https://");
  if (!https && !base::startsWithFoldAscii(url, "http://")) return std::nullopt;
  // Listed in order of precedence: the first name that is set wins, and neither the environment
  // nor no_proxy is then looked at.
  std::vector<std::string> names{"remote.origin.proxy"};
  for (const std::string& step : addressSteps(url)) names.push_back("http." + step + ".proxy");
  names.push_back("http.proxy");
  for (const std::string& name : names) {
    // An empty value is a value: libgit2 takes it, and then fails to read it.
    if (auto value = config(name)) return net::ProxySetting{settingName(name), *value};
  }
  std::optional<net::ProxySetting> chosen;
  // Unlike libcurl, libgit2 reads the upper-case HTTP_PROXY too.
  const char* const own[] = {https ? "https_proxy" : "http_proxy",
                             https ? "HTTPS_PROXY" : "HTTP_PROXY"};
  for (const char* name : own) {
    const char* value = environment(name);
    // Unlike a Git setting, an empty variable is passed over and the next name is tried.
    if (value != nullptr && *value != '\0') {
      chosen = net::ProxySetting{name, value};
      break;
    }
  }
  if (!chosen) return std::nullopt;
  const auto parts = net::splitAddress(url);
  // The first list that is not empty decides alone: with no_proxy=a.example and
  // NO_PROXY=b.example, b.example still goes through the proxy. An address that cannot be split is
  // not exempted.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* list = environment(name);
    if (list == nullptr || *list == '\0') continue;
    if (parts && net::noProxyNames(list, parts->host)) return std::nullopt;
    break;
  }
  return chosen;
}

Status checkTransferProxy(git_repository* repo, std::string_view url) {
  const Config config = configOf(repo);
  const auto proxy = proxyFor(
      url, [&](const std::string& name) { return lookUp(config.get(), name); },
      net::processEnvironment);
  if (!proxy) return ok();
  return net::checkProxy(*proxy, net::ProxyClient::Git);
}

std::vector<net::ProxySetting> proxySettings(git_repository* repo) {
  std::vector<net::ProxySetting> settings = net::proxyVariables();
  const Config config = configOf(repo);
  if (!config) return settings;
  // Captures nothing, so it converts to the C callback libgit2 takes; the vector travels as
  // payload. Returning 0 continues to the next entry.
  const auto collect = [](const git_config_entry* entry, void* payload) {
    auto& found = *static_cast<std::vector<net::ProxySetting>*>(payload);
    if (entry->value != nullptr && *entry->value != '\0') {
      found.push_back({settingName(entry->name), entry->value});
    }
    return 0;
  };
  ignoringLibraryLeaks([&] {
    // Matches http.proxy, http.<address>.proxy and the proxy of any remote, not only origin.
    return git_config_foreach_match(config.get(), "^(http|http\\..+|remote\\..+)\\.proxy$", collect,
                                    &settings);
  });
  git_error_clear();
  return settings;
}

}  // namespace orvel::utils::git
