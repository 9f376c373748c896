// Published texts (help, legal) and the fleet's task schedules.

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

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

}  // namespace

void registerTextRoutes(httplib::Server& server, State& state) {
  server.Get("/orvel/help.cli/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(displayText("help", kHelpText), "application/json");
  });
  server.Get("/orvel/legal.cli/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(displayText("legal", kLegalText), "application/json");
  });
  auto json = schedulesBody(state, "schedules", kSchedulesJson);
  auto smach = schedulesBody(state, "smach-schedules", kSmachJson);
  server.Get("/r/schedules/",
             [&state, json, smach](const httplib::Request& req, httplib::Response& res) {
               std::lock_guard lock(state.mutex());
               if (authenticate(state, req, res) == nullptr) return;
               const std::string format = req.get_param_value("data_format");
               if (format == "json") {
                 serveBody(res, json);
               } else if (format == "smach") {
                 serveBody(res, smach);
               } else {
                 res.status = 400;
                 res.set_content("unknown data_format", "text/plain");
               }
             });
}

}  // namespace fmssim
