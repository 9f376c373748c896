#pragma once
// The local fleet-service simulator: state shared by the route groups.

#include <functional>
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
  std::string robot;  // the robot whose PIN enrolled it; empty with the single PIN
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string pin;
  std::string mqttId;                        // handed to enrolled systems; empty: none
  std::map<std::string, std::string> extra;  // --key=value options of the route groups
};

// One robot of a simulated fleet (--robots=N): its one-time PIN and the revision of its fleet
// configuration, which the admin route raises so that exactly its next setup finds news.
struct Robot {
  std::string name;
  std::string pin;
  bool pinUsed = false;
  int revision = 1;
};

class State {
 public:
  explicit State(Options options) : options_(std::move(options)) {}
  const Options& options() const { return options_; }

  std::mutex& mutex() { return mutex_; }
  // Consumes a one-time PIN. Taken: robot is the robot it belongs to ("" for the single PIN);
  // Used: it was right once and has been used; Wrong: it never was a PIN here.
  struct PinTaken {
    enum { Taken, Used, Wrong } outcome = Wrong;
    std::string robot;
  };
  PinTaken takePin(const std::string& pin);
  // Fleet mode: N robots "robot-001"..., each with a PIN of its own.
  void addRobots(int count);
  const std::map<std::string, Robot>& robots() const { return robots_; }
  Robot* robot(const std::string& name);
  EnrolledSystem& enrol(EnrolledSystem system);
  // The system a setup token belongs to, or nullptr.
  EnrolledSystem* byToken(const std::string& token);

 private:
  Options options_;
  std::mutex mutex_;
  bool pinUsed_ = false;
  std::map<std::string, Robot> robots_;            // by name
  std::map<std::string, EnrolledSystem> systems_;  // by token
};

// The simulated service is steered (/sim/...) from this machine only; answers 403 otherwise.
bool fromThisMachine(const httplib::Request& req, httplib::Response& res);

// The system named by the request's setup token; answers 403 and returns nullptr otherwise.
EnrolledSystem* authenticate(State& state, const httplib::Request& req, httplib::Response& res);

void registerEnrolmentRoutes(httplib::Server& server, State& state);
void registerTextRoutes(httplib::Server& server, State& state);
void registerFleetRoutes(httplib::Server& server, State& state);
// POST /sim/robots/<name>/revision on loopback: a new revision of that robot's fleet configuration.
void registerAdminRoutes(httplib::Server& server, State& state);

// Called for every answer just before it is sent, so that a client that has its answer finds the
// request in the log.
using RequestRecorder = std::function<void(const httplib::Request&, const httplib::Response&)>;
// GET and DELETE /sim/requests, and --request-log=FILE; returns what records one answer.
RequestRecorder registerRequestLog(httplib::Server& server, State& state);

}  // namespace fmssim
