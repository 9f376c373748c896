#include "setup/requests.hpp"

#include <optional>
#include <utility>

#include "base/console.hpp"
#include "base/file.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "codec/json.hpp"
#include "models/constants.hpp"
#include "models/service.hpp"
#include "net/http.hpp"

namespace orvel::setup {
namespace {

constexpr std::string_view kSkipTls = "skipping TLS";
constexpr std::string_view kDeviceConfigurationFile = "device_configuration.yaml";
// The export may carry the machine's broker credentials; like every file here that can hold a
// secret, it starts out private.
constexpr mode_t kDeviceConfigurationMode = 0600;

net::Request directRequest(const std::string& host, std::string method, std::string_view path,
                           const std::string& token) {
  return models::ServiceRequest(host, std::move(method), path,
                                models::Credential::setupToken(token),
                                {{"User-Agent", std::string(models::kPlaceholderUserAgent)}});
}

}  // namespace

Result<models::Configuration> GetConfiguration(const std::string& token,
                                               const models::Service& service,
                                               const models::SystemConfiguration& system) {
  const net::Request request = configurationRequest(token, service.host());
  auto response = net::send(request, service.directClient(kSkipTls));
  if (!response) return response.error();
  return configurationAnswer(*response, system);
}

net::Request configurationRequest(const std::string& token, const std::string& host) {
  return directRequest(host, "GET", "/r/setup/", token);
}

Result<models::Configuration> configurationAnswer(const net::Response& response,
                                                  const models::SystemConfiguration& system) {
  // The service answers 401 to a setup token it does not know; operators know that as a PIN.
  if (response.status == 401) return Error("wrong PIN");
  if (response.status != 200) return Error("something went wrong");
  // A body cut short goes on as far as it came: opening or decoding it then says what is wrong.
  auto opened = system.DecryptString(response.body);
  if (!opened) return opened.error();
  models::Configuration conf;
  if (auto st = codec::readJson(*opened, conf); !st) return st.error();
  return conf;
}

Status postEnvironment(const std::string& token, const models::Service& service,
                       std::string_view env, bool log) {
  net::Request request = directRequest(service.host(), "POST", "/r/setup/", token);
  request.headers.push_back({"Content-Type", "text/plain"});
  request.body = std::string(env);
  auto response = net::send(request, service.directClient(kSkipTls));
  if (!response) return response.error();
  if (response->status == 200) return ok();
  // The service explains a refused configuration in the body; that is diagnosis, shown only when
  // the operator asked for logging.
  if (response->status == 400 && log) base::printLine(base::escapeForTerminal(response->body));
  return Error("got a " + response->statusText + " response");
}

Status SendToFMS(const std::string& e, const std::string& token, const models::Service& service,
                 bool log) {
  return postEnvironment(token, service, e, log);
}

Status DownloadDeviceConfiguration(const models::SystemConfiguration& system,
                                   const std::string& configPath, const models::Service& service,
                                   base::ChangeList& changes) {
  constexpr std::string_view kDownloadError = "error downloading device configuration";
  constexpr std::string_view kCreateError = "error creating device configuration file";
  constexpr std::string_view kWriteError = "error writing device configuration to file";

  const net::Request request =
      directRequest(service.host(), "GET", "/r/export-opc/" + system.UUID, system.Token);
  const std::string target = base::joinPath({configPath, kDeviceConfigurationFile});

  // The file is opened with the first chunk of a 200 answer, so that any other answer creates
  // nothing; it replaces the target only once the whole body is in.
  std::optional<base::StagedFile> file;
  std::optional<Error> createError;
  auto openFile = [&]() -> Status {
    if (file) return ok();
    auto created = changes.stage(target, kDeviceConfigurationMode, base::ExistingMode::Secret);
    if (!created) {
      createError = created.error();
      return created.error();
    }
    file.emplace(std::move(*created));
    return ok();
  };
  auto onChunk = [&](std::string_view chunk) -> Status {
    if (auto st = openFile(); !st) return st;
    return file->write(chunk);
  };

  auto response = net::sendStreaming(request, service.directClient(kSkipTls), onChunk);
  if (!response) return Error::wrap(kDownloadError, response.error());
  if (response->status != 200) {
    return Error(std::string(kDownloadError) + " - " + response->statusText);
  }
  if (createError) return Error::wrap(kCreateError, *createError);
  if (response->bodyError) return Error::wrap(kWriteError, *response->bodyError);
  // An empty document still replaces the previous one.
  if (auto st = openFile(); !st) return Error::wrap(kCreateError, st.error());
  if (auto failure = changes.commit(*file)) {
    return Error::wrap(failure->stage == base::WriteStage::Open ? kCreateError : kWriteError,
                       failure->cause);
  }
  if (!changes.dryRun()) base::printLine("Device configuration downloaded successfully");
  return ok();
}

}  // namespace orvel::setup
