#pragma once
// The setup command's own exchange with the service: fetching the fleet configuration, posting it
// back once the agent's files are written, and downloading the device configuration of an
// MQTT-connected machine. Each request authenticates with the enrolled record's setup token.

#include <string>
#include <string_view>

#include "base/changes.hpp"
#include "base/error.hpp"
#include "models/fleets.hpp"
#include "models/service.hpp"
#include "models/system.hpp"
#include "net/http.hpp"

namespace orvel::setup {

// GET /r/setup/, envelope opened with the record's private key, JSON decoded. Errors: the
// transport's own, "wrong PIN" (401), "something went wrong" (any other code but 200), the
// envelope's or the decoder's, each unchanged.
Result<models::Configuration> GetConfiguration(const std::string& token,
                                               const models::Service& service,
                                               const models::SystemConfiguration& system);

// GetConfiguration's two halves, for callers that send the request their own way: the request to
// host's fleet configuration endpoint, and the record an answer holds (errors as above).
net::Request configurationRequest(const std::string& token, const std::string& host);
Result<models::Configuration> configurationAnswer(const net::Response& response,
                                                  const models::SystemConfiguration& system);

// POST /r/setup/ with the envelope as a text/plain body. Only 200 counts as success; otherwise
// "got a <status text> response". With log on, the body of a 400 answer is printed first.
Status postEnvironment(const std::string& token, const models::Service& service,
                       std::string_view env, bool log);

// Posts an envelope the caller sealed; postEnvironment's result, unchanged.
Status SendToFMS(const std::string& e, const std::string& token, const models::Service& service,
                 bool log);

// GET /r/export-opc/<record UUID>, stored byte for byte as device_configuration.yaml in
// configPath. The file is replaced only by a complete download: a failed one leaves whatever was
// there before, and an answer other than 200 creates nothing.
Status DownloadDeviceConfiguration(const models::SystemConfiguration& system,
                                   const std::string& configPath, const models::Service& service,
                                   base::ChangeList& changes);

}  // namespace orvel::setup
