// The fleet configuration (sealed), the device configuration, and the configuration posted back.
// --integration-type=TYPE and --vehicles=N choose the fleet the simulator hands out.

#include <httplib.h>

#include <cstdio>
#include <string>

#include "models/envelope.hpp"
#include "sim.hpp"

namespace fmssim {

namespace {

// The fallback applies only when the option was not given; one given with an empty value is
// returned empty.
std::string option(const State& state, const std::string& key, const std::string& fallback) {
  auto it = state.options().extra.find(key);
  return it == state.options().extra.end() ? fallback : it->second;
}

// Puts the JSON text together from raw string pieces. It reads the robot's revision from the
// shared state, so the caller holds the lock.
std::string fleetJson(State& state, const EnrolledSystem& system) {
  const std::string type = option(state, "integration-type", "ROS");
  const int vehicles = std::stoi(option(state, "vehicles", "2"));
  std::string out =
      R"({"uuid":"fleet-)" + system.fleet + R"(","fleet":")" + system.fleet +
      R"(","topics":{"map":"/map","rates":{"pose_hz":10,"battery_hz":0.5}},"vehicles":[)";
  for (int i = 1; i <= vehicles; ++i) {
    const std::string n = std::to_string(i);
    if (i > 1) out += ',';
    out +=
        R"({"uuid":"robot-)" + n + R"(","token":"vehicle-token-)" + n + R"(","prefix":"10.0.0.)" +
        std::to_string(10 + i) + R"(","serial_number":"SN-000)" + n +
        R"(","topics":{"pose":{"topic":"/robot)" + n +
        R"(/pose","messageType":"geometry_msgs/PoseStamped"},"battery":{"topic":"/robot)" + n +
        R"(/battery","messageType":"sensor_msgs/BatteryState"}},"map_offsets":{"x_offset":1.5,"y_offset":-0.25,"r_offset":0},)"
        R"("variables":{"max_speed":1.2,"item10":"b","item2":"a","dock":"yes"}})";
  }
  // In a fleet, each robot's configuration names it and carries its revision.
  std::string robotVariables;
  // Outside a fleet the lookup finds no robot and the two extra variables are left out. The
  // revision is read anew for each request, so a raised one shows in the next answer.
  if (const Robot* robot = state.robot(system.robot)) {
    robotVariables =
        R"(,"robot":")" + robot->name + R"(","revision":)" + std::to_string(robot->revision);
  }
  // Closes the "vehicles" array opened in the first piece. The robot's variables begin with their
  // own comma, so they fit in after big_number or vanish without a trace.
  out += R"(],"mqtt_id":")" + system.mqttId +
         R"(","influx_details":{"token":"influx-token-secret","host":"http://127.0.0.1:8086"},)"
         R"("variables":{"site_name":"Demo plant","shift_start":"1:30","big_number":1234567)" +
         robotVariables + R"(},"integration_type":")" + type + "\"}";
  return out;
}

}  // namespace

void registerFleetRoutes(httplib::Server& server, State& state) {
  server.Get("/r/setup/", [&state](const httplib::Request& req, httplib::Response& res) {
    // Covers the whole handler: both the enrolled record and the robot read by fleetJson belong to
    // the shared state.
    std::lock_guard lock(state.mutex());
    EnrolledSystem* system = authenticate(state, req, res);
    if (system == nullptr) return;
    auto key = orvel::models::parsePublicKeyPem(system->publicKeyPem);
    // Sealed with the system's own public key, so the holder of the matching private key can read
    // it. A bad key and a failed sealing both end in the 500 below.
    auto sealed = key ? orvel::models::encryptEnvelope(*key, fleetJson(state, *system))
                      : orvel::Result<std::string>(key.error());
    if (!sealed) {
      res.status = 500;
      return;
    }
    res.set_content(*sealed, "text/plain");
  });

  server.Get(
      R"(/r/export-opc/(.*))", [&state](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(state.mutex());
        EnrolledSystem* system = authenticate(state, req, res);
        if (system == nullptr) return;
        // The token settles who is asking and the path names a device; they must agree, so one
        // system's token does not fetch another's configuration. Unlike the fleet configuration,
        // this answer goes out unsealed.
        if (req.matches[1] != system->uuid) {
          res.status = 404;
          res.set_content("unknown device", "text/plain");
          return;
        }
        res.set_content("device:\n  uuid: " + system->uuid + "\n  mqtt_id: " + system->mqttId +
                            "\n  broker: mqtt://127.0.0.1:1883\n",
                        "application/yaml");
      });

  server.Post("/r/setup/", [&state](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state.mutex());
    EnrolledSystem* system = authenticate(state, req, res);
    if (system == nullptr) return;
    auto opened = orvel::models::decryptEnvelope(system->privateKeyPem, req.body);
    // Tests for emptiness before looking at the first character. An opening brace is all that is
    // asked of the content: it is not parsed or kept, and only its size is reported.
    if (!opened || opened->empty() || (*opened)[0] != '{') {
      res.status = 400;
      res.set_content("the posted configuration does not open", "text/plain");
      return;
    }
    std::printf("fms-sim: received the fleet configuration back (%zu bytes)\n", opened->size());
    std::fflush(stdout);
    res.status = 200;
  });
}

// On false the 403 is already set and the handler just returns. It stands outside the unnamed
// namespace, so other files can call it too.
bool fromThisMachine(const httplib::Request& req, httplib::Response& res) {
  if (req.remote_addr == "127.0.0.1") return true;
  res.status = 403;
  return false;
}

void registerAdminRoutes(httplib::Server& server, State& state) {
  // The pattern takes exactly one path segment as the name, for example robot-003.
  server.Post(R"(/sim/robots/([^/]+)/revision)", [&state](const httplib::Request& req,
                                                          httplib::Response& res) {
    if (!fromThisMachine(req, res)) return;
    std::lock_guard lock(state.mutex());
    Robot* robot = state.robot(req.matches[1]);
    if (robot == nullptr) {
      res.status = 404;
      res.set_content("unknown robot", "text/plain");
      return;
    }
    // Raising the number is the whole change: fleetJson puts it into that robot's next
    // configuration, while the other robots' stay as they were.
    ++robot->revision;
    res.set_content(std::to_string(robot->revision) + "\n", "text/plain");
    std::printf("fms-sim: %s now at revision %d\n", robot->name.c_str(), robot->revision);
    std::fflush(stdout);
  });
}

}  // namespace fmssim
