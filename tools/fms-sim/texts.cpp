// Published texts (help, legal) and the fleet's task schedules.

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "base/file.hpp"
#include "sim.hpp"

namespace fmssim {

namespace {

constexpr const char* kHelpText =
    "orvel connects this robot to the Orvel fleet management service.\n"
    "\n"
    "  orvel init -pin PIN        enrol this machine\n"
    "  orvel verify               check the enrolment\n"
    "  orvel setup                install and configure the robot agent\n"
    "  orvel maps -mode up|down   upload or download the map\n"
    "  orvel pull-schedules       save the fleet's task schedules";

constexpr const char* kLegalText =
    "Orvel FMS command-line tool. Use of the service is subject to the agreement\n"
    "between your organisation and the service operator.";

// Two schedules: one complete, one without vehicle or week days, with texts that a careless
// YAML writer would turn into other values.
constexpr const char* kSchedulesJson = R"([
 {"uuid":"7d0c2f5e-0001","name":"Morning round","time":"08:30","week_days":[1,2,3,4,5],"cron":"30 8 * * 1-5",
  "vehicle":{"uuid":"veh-1","verbose_name":"Robot one"},
  "task_preset":{"uuid":"tp-1","slug":"round","title":"Round <A & B>","auto_confirmation":true,
   "subtasks":[{"index":0,"indoor_point":{"uuid":"pt-1","name":"Dock","point_type":"charger","x":1.5,"y":-2,"rotation":0.1}},
               {"index":1,"indoor_point":{"uuid":"pt-2","name":"yes","point_type":"007","x":2500000,"y":0.00001,"rotation":3.14159}}]}},
 {"uuid":"7d0c2f5e-0002","name":"1:30","time":"","cron":"0 0 * * *","task_preset":null}
])";

constexpr const char* kSmachJson = R"([
 {"Time":["08:30","12:00"],"Position_X":["1.5","2.0"],"Position_Y":["-2","0"],
  "Quaternion_X":["0","0"],"Quaternion_Y":["0","0"],"Quaternion_Z":["0","0.7071"],"Quaternion_W":["1","0.7071"],
  "Functions":["dock","go <A & B>"]},
 {"Time":[],"Functions":null}
])";

std::string displayText(const std::string& ns, const std::string& value) {
  std::string escaped;
  for (char c : value) {
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '"' || c == '\\') {
      escaped += '\\';
      escaped += c;
    } else {
      escaped += c;
    }
  }
  return R"({"namespace":")" + ns + R"(","application":"cli","Value":")" + escaped + "\"}";
}

// A schedules body read once from the file named by an option, so that large answers can be tried
// against the simulator; the built-in body when the option is not given.
std::shared_ptr<const std::string> schedulesBody(const State& state, const std::string& option,
                                                 const char* builtIn) {
  auto it = state.options().extra.find(option);
  if (it == state.options().extra.end()) return std::make_shared<const std::string>(builtIn);
  auto text = orvel::base::readFile(it->second);
  if (!text) {
    std::fprintf(stderr, "fms-sim: --%s: %s\n", option.c_str(), text.error().message().c_str());
    std::exit(1);
  }
  return std::make_shared<const std::string>(std::move(*text));
}

// Sends the body from the shared copy, piece by piece, instead of copying it into the response.
void serveBody(httplib::Response& res, std::shared_ptr<const std::string> body) {
  const size_t size = body->size();
  res.set_content_provider(
      size, "application/json", [body](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(body->data() + offset, std::min(length, body->size() - offset));
      });
}

using Body = std::shared_ptr<const std::string>;

// The schedules served in each format: the fleet's, and those given to single robots since the
// fleet's last changed (a null body: the fleet's). Guarded by the state's mutex.
struct Schedules {
  struct Bodies {
    Body json, smach;
    Body& of(bool inSmach) { return inSmach ? smach : json; }
  };
  Bodies fleet;
  std::map<std::string, Bodies> robots;
  int generation = 0;

  Body served(const std::string& robot, bool smach) {
    auto it = robots.find(robot);
    if (it != robots.end() && it->second.of(smach)) return it->second.of(smach);
    return fleet.of(smach);
  }
};

// A body that differs from every earlier one: it names the generation.
Body generatedSchedules(bool smach, int generation) {
  const std::string n = std::to_string(generation);
  if (smach) {
    return std::make_shared<const std::string>(
        R"([{"Time":["08:30"],"Position_X":[")" + n +
        R"("],"Position_Y":["0"],"Quaternion_X":["0"],"Quaternion_Y":["0"],"Quaternion_Z":["0"],)"
        R"("Quaternion_W":["1"],"Functions":["schedule )" +
        n + R"("]}])");
  }
  return std::make_shared<const std::string>(
      R"([{"uuid":"fms-sim-schedule-)" + n + R"(","name":"Schedule )" + n +
      R"(","time":"08:30","week_days":[1],"cron":"30 8 * * 1","task_preset":null}])");
}

// POST /sim/schedules and /sim/robots/NAME/schedules[?data_format=json|smach]: the body becomes
// that format's schedules; an empty body gives new generated schedules in the format named, or
// in both. robot is empty for the fleet's.
void giveSchedules(State& state, Schedules& schedules, const std::string& robot,
                   const httplib::Request& req, httplib::Response& res) {
  if (!fromThisMachine(req, res)) return;
  const bool named = req.has_param("data_format");
  const std::string format = req.get_param_value("data_format");
  if ((named && format != "json" && format != "smach") || (!named && !req.body.empty())) {
    res.status = 400;
    res.set_content("data_format=json or smach names the body's format", "text/plain");
    return;
  }
  std::lock_guard lock(state.mutex());
  if (!robot.empty() && state.robot(robot) == nullptr) {
    res.status = 404;
    res.set_content("unknown robot", "text/plain");
    return;
  }
  const int generation = ++schedules.generation;
  for (const bool smach : {false, true}) {
    if (named && smach != (format == "smach")) continue;
    Body body = req.body.empty() ? generatedSchedules(smach, generation)
                                 : std::make_shared<const std::string>(req.body);
    if (robot.empty()) {
      schedules.fleet.of(smach) = body;
      for (auto& [name, own] : schedules.robots) own.of(smach).reset();
    } else {
      schedules.robots[robot].of(smach) = body;
    }
  }
  res.set_content(std::to_string(generation) + "\n", "text/plain");
  std::printf("fms-sim: %s schedules now at generation %d\n",
              robot.empty() ? "the fleet's" : (robot + "'s").c_str(), generation);
  std::fflush(stdout);
}

}  // namespace

void registerTextRoutes(httplib::Server& server, State& state) {
  server.Get("/orvel/help.cli/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(displayText("help", kHelpText), "application/json");
  });
  server.Get("/orvel/legal.cli/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(displayText("legal", kLegalText), "application/json");
  });
  auto schedules = std::make_shared<Schedules>();
  schedules->fleet.json = schedulesBody(state, "schedules", kSchedulesJson);
  schedules->fleet.smach = schedulesBody(state, "smach-schedules", kSmachJson);
  server.Get("/r/schedules/",
             [&state, schedules](const httplib::Request& req, httplib::Response& res) {
               std::lock_guard lock(state.mutex());
               const EnrolledSystem* system = authenticate(state, req, res);
               if (system == nullptr) return;
               const std::string format = req.get_param_value("data_format");
               if (format == "json" || format == "smach") {
                 serveBody(res, schedules->served(system->robot, format == "smach"));
               } else {
                 res.status = 400;
                 res.set_content("unknown data_format", "text/plain");
               }
             });
  server.Post("/sim/schedules",
              [&state, schedules](const httplib::Request& req, httplib::Response& res) {
                giveSchedules(state, *schedules, "", req, res);
              });
  server.Post(R"(/sim/robots/([^/]+)/schedules)",
              [&state, schedules](const httplib::Request& req, httplib::Response& res) {
                giveSchedules(state, *schedules, req.matches[1], req, res);
              });
}

}  // namespace fmssim
