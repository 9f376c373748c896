#pragma once
// The local fleet-service simulator: state shared by the route groups.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace httplib {
class Server;
class Request;
class Response;
}  // namespace httplib

namespace fmssim {

struct EnrolledSystem {
  std::string uuid;
  std::string fleet;
  std::string mqttId;
  std::string token;
  std::string publicKeyPem;
  std::string privateKeyPem;
  int version = 1;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string pin;
  std::string mqttId;  // handed to enrolled systems; empty: none
  std::map<std::string, std::string> extra;  // --key=value options of the route groups
};

class State {
 public:
  explicit State(Options options) : options_(std::move(options)) {}
  const Options& options() const { return options_; }

  std::mutex& mutex() { return mutex_; }
  // Consumes the one-time PIN; false when it is wrong or was used already.
  bool takePin(const std::string& pin);
  EnrolledSystem& enrol(EnrolledSystem system);
  // The system a setup token belongs to, or nullptr.
  EnrolledSystem* byToken(const std::string& token);

 private:
  Options options_;
  std::mutex mutex_;
  bool pinUsed_ = false;
  std::map<std::string, EnrolledSystem> systems_;  // by token
};

// The system named by the request's setup token; answers 403 and returns nullptr otherwise.
EnrolledSystem* authenticate(State& state, const httplib::Request& req, httplib::Response& res);

void registerEnrolmentRoutes(httplib::Server& server, State& state);
void registerTextRoutes(httplib::Server& server, State& state);
void registerFleetRoutes(httplib::Server& server, State& state);

}  // namespace fmssim
