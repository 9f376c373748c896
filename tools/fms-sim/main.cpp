// A stand-in for the fleet service on 127.0.0.1, for the demo and for trying the tool locally.
// Prints its address and a one-time enrolment PIN, then serves until it is stopped.

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "maps.hpp"
#include "sim.hpp"

namespace {

// A signal handler receives nothing but the signal number, so it reaches the server through this
// global. It points at a local of main and stays null until the port is bound.
httplib::Server* gServer = nullptr;

// Stopping makes listen_after_bind return, and main then ends with status 0.
void stop(int) {
  if (gServer != nullptr) gServer->stop();
}

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") of now, moved by offsetSeconds.
std::string httpDate(long offsetSeconds) {
  // A negative offset moves the clock back: -3600 gives the time one hour ago.
  const std::time_t now =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + offsetSeconds;
  std::tm tm{};
  // Answers are made on many threads at once, so the result goes into a local instead of the
  // buffer that plain gmtime shares.
  gmtime_r(&now, &tm);
  // HTTP dates need English names whatever the locale, which strftime's names would follow. The
  // tables are indexed by tm_wday, where 0 is Sunday, and tm_mon, where 0 is January.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The finished date has 29 characters and a terminator, so 40 leaves room.
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

// The PINs are one-time secrets: the file is private from its first byte.
bool writePins(const std::string& path, const fmssim::State& state) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "fms-sim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  std::string text;
  for (const auto& [name, robot] : state.robots()) text += name + " " + robot.pin + "\n";
  // The text goes out in a single call, and a partial write counts as a failure.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Closing comes first in the condition, so the descriptor is released even when the write
  // failed. A close that reports an error also fails the whole.
  return ::close(fd) == 0 && written;
}

void usage() {
  std::fputs(
      "usage: fms-sim [--port=N] [--pin=PIN] [--mqtt-id=ID] [--integration-type=TYPE]\n"
      "               [--vehicles=N] [--map-dir=DIR] [--map-store=DIR] [--clock-offset=SECONDS]\n"
      "               [--schedules=FILE] [--smach-schedules=FILE]\n"
      "               [--robots=N --pins-file=FILE] [--enrol-delay=SECONDS]\n"
      "               [--request-log=FILE]\n"
      "Serves the fleet service's endpoints on 127.0.0.1 over plain HTTP.\n"
      "With --robots=N it serves a fleet of N robots: their names and one-time PINs go to FILE\n"
      "(\"name pin\" a line, mode 0600), and POST /sim/robots/NAME/revision gives that robot a\n"
      "new revision of its fleet configuration.\n"
      "--enrol-delay=SECONDS plays a slow service: each enrolment answers that much later.\n"
      "\n"
      "Steering, from this machine only (each answers the new number and a newline):\n"
      "  POST /sim/map                  the fleet's map gets a new version; the body is the new\n"
      "                                 image, or empty for a generated one; every robot's own\n"
      "                                 map is dropped\n"
      "  POST /sim/robots/NAME/map      that robot alone gets a map of its own, the same way\n"
      "  POST /sim/schedules[?data_format=json|smach]\n"
      "                                 new schedules for the fleet: the body in the format "
      "named,\n"
      "                                 or empty for generated ones (in both formats when none is\n"
      "                                 named)\n"
      "  POST /sim/robots/NAME/schedules[?data_format=json|smach]\n"
      "                                 new schedules for that robot alone, the same way\n"
      "Request log: a line \"METHOD TARGET STATUS ROBOT\" for each request answered (ROBOT is "
      "\"-\"\n"
      "outside a fleet; no header, body or query value but data_format is kept; /sim/ requests\n"
      "are left out). GET /sim/requests answers the lines so far, DELETE /sim/requests forgets\n"
      "them, and --request-log=FILE appends each line to FILE as well.\n",
      stderr);
}

}  // namespace

// Ends with 2 for wrong usage, 1 when the PIN file or the port cannot be had, and 0 after help or
// a normal stop.
int main(int argc, char** argv) {
  fmssim::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage();
      return 0;
    }
    // Options must be a single --key=value word; "--port 8080" in two words is refused.
    if (arg.rfind("--", 0) != 0 || arg.find('=') == std::string::npos) {
      usage();
      return 2;
    }
    // For "--port=8080" the sign is at 6, so the key is the 4 characters from 2, "port", and the
    // value starts at 7. The first sign splits, so a value may contain others.
    std::string key = arg.substr(2, arg.find('=') - 2);
    std::string value = arg.substr(arg.find('=') + 1);
    if (key == "port") {
      options.port = std::atoi(value.c_str());
    } else if (key == "pin") {
      options.pin = value;
    } else if (key == "mqtt-id") {
      options.mqttId = value;
    } else {
      // Unknown keys are kept here without complaint. The routes look up their own options by
      // name, so a misspelt one simply has no effect.
      options.extra[key] = value;
    }
  }
  // Settled before the state is built from the options. The state compares enrolments with this
  // PIN when there is no fleet.
  if (options.pin.empty()) {
    std::mt19937 rng{std::random_device{}()};
    options.pin = std::to_string(100000 + rng() % 900000);
  }
  fmssim::State state(options);
  // An option that was not given counts as 0, which means a single system without named robots.
  const int robots = std::atoi(options.extra["robots"].c_str());
  const std::string pinsFile = options.extra["pins-file"];
  if (robots > 0) {
    // A fleet's PINs are not printed, so without a file nobody could learn them.
    if (pinsFile.empty()) {
      usage();
      return 2;
    }
    state.addRobots(robots);
    // Written before the server listens, so the PINs can be read by the time enrolment is
    // possible.
    if (!writePins(pinsFile, state)) return 1;
  }
  httplib::Server server;
  // A fleet enrols many robots at once, and a slow service (--enrol-delay) holds each request a
  // while: the default pool, a few threads, would queue them past the robots' time limits.
  server.new_task_queue = [] { return new httplib::ThreadPool(128); };
  fmssim::registerEnrolmentRoutes(server, state);
  fmssim::registerTextRoutes(server, state);
  fmssim::registerFleetRoutes(server, state);
  fmssim::registerMapRoutes(server, state);
  fmssim::registerAdminRoutes(server, state);
  const fmssim::RequestRecorder record = fmssim::registerRequestLog(server, state);
  // Every answer carries the service's time, as a real server's does; --clock-offset sets the
  // simulated service's clock apart from this machine's.
  const long clockOffset = std::atol(options.extra["clock-offset"].c_str());
  // Runs after the request's own handler, so the status is settled when the request is recorded.
  // Both captures are copies and live as long as the server's handler.
  server.set_post_routing_handler(
      [clockOffset, record](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Date", httpDate(clockOffset));
        record(req, res);
      });

  int port = options.port;
  // Port 0 lets the system choose a free one, and the call returns its number, or a negative one
  // on failure. The fixed port reports only true or false, so failure is turned into -1 for the
  // shared check below.
  if (port == 0) {
    port = server.bind_to_any_port(options.host);
  } else if (!server.bind_to_port(options.host, port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "fms-sim: cannot listen on %s:%d\n", options.host.c_str(), options.port);
    return 1;
  }
  // Set before the handlers are installed, so that a signal arriving right after finds a server to
  // stop.
  gServer = &server;
  std::signal(SIGINT, stop);
  std::signal(SIGTERM, stop);
  std::printf("fms-sim listening on http://%s:%d\n", options.host.c_str(), port);
  if (robots > 0) {
    std::printf("fms-sim one-time PINs of %d robots: %s\n", robots, pinsFile.c_str());
  } else {
    std::printf("fms-sim one-time PIN: %s\n", options.pin.c_str());
  }
  // Output to a pipe or file is buffered, and the next call blocks. Without the flush, a script
  // waiting for the address or the PIN would see nothing.
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
