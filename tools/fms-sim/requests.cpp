// The request log: a line for each request answered, "METHOD TARGET STATUS ROBOT", so that a test
// can tell what a run of the tool asked of the service. It is kept for GET /sim/requests and, with
// --request-log=FILE, appended to that file as well. Neither headers nor bodies are recorded, so no
// token, PIN or key reaches it; of the query, only the values of data_format are kept. The
// steering routes (/sim/...) are left out.

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sim.hpp"

namespace fmssim {

namespace {

class RequestLog {
 public:
  RequestLog(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~RequestLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  void add(const std::string& line) {
    std::lock_guard lock(mutex_);
    text_ += line;
    // One write a line, appended: a reader of the file never sees half a line of ours.
    if (fd_ >= 0 && ::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::fprintf(stderr, "fms-sim: cannot write %s: %s\n", path_.c_str(), std::strerror(errno));
      ::close(fd_);
      fd_ = -1;
    }
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::string path_;
  int fd_;            // guarded by mutex_
  std::string text_;  // guarded by mutex_
};

// Keeps a line one line with space-separated fields: spaces, control bytes, bytes beyond ASCII
// and the percent sign itself are written as %XX, as are the bytes in also.
void appendEncoded(std::string& out, std::string_view text, std::string_view also = {}) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '%' || also.find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
}

std::string target(const httplib::Request& req) {
  std::string out;
  appendEncoded(out, req.path.empty() ? "-" : req.path);
  char separator = '?';
  for (const auto& [key, value] : req.params) {
    out += separator;
    separator = '&';
    appendEncoded(out, key, "&=");
    out += '=';
    if (key == "data_format") {
      appendEncoded(out, value, "&=");
    } else {
      out += '*';
    }
  }
  return out;
}

// The fleet robot the request speaks for, by its setup token or its PIN; "-" for none.
std::string robotOf(State& state, const httplib::Request& req) {
  std::lock_guard lock(state.mutex());
  const EnrolledSystem* system = state.byToken(req.get_header_value("X-Orvel-Setup-Token"));
  if (system != nullptr && !system->robot.empty()) return system->robot;
  const std::string pin = req.get_header_value("X-Orvel-Pin");
  if (!pin.empty()) {
    for (const auto& [name, robot] : state.robots()) {
      if (robot.pin == pin) return name;
    }
  }
  return "-";
}

std::shared_ptr<RequestLog> openLog(const State& state) {
  auto it = state.options().extra.find("request-log");
  if (it == state.options().extra.end()) return std::make_shared<RequestLog>("", -1);
  const int fd = ::open(it->second.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "fms-sim: cannot open %s: %s\n", it->second.c_str(), std::strerror(errno));
    std::exit(1);
  }
  return std::make_shared<RequestLog>(it->second, fd);
}

}  // namespace

RequestRecorder registerRequestLog(httplib::Server& server, State& state) {
  std::shared_ptr<RequestLog> log = openLog(state);
  server.Get("/sim/requests", [log](const httplib::Request& req, httplib::Response& res) {
    if (!fromThisMachine(req, res)) return;
    res.set_content(log->text(), "text/plain");
  });
  server.Delete("/sim/requests", [log](const httplib::Request& req, httplib::Response& res) {
    if (!fromThisMachine(req, res)) return;
    log->clear();
  });
  return [log, &state](const httplib::Request& req, const httplib::Response& res) {
    if (req.path.rfind("/sim/", 0) == 0) return;
    log->add(req.method + " " + target(req) + " " + std::to_string(res.status) + " " +
             robotOf(state, req) + "\n");
  };
}

}  // namespace fmssim
