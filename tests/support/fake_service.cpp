#include "support/fake_service.hpp"

// The installed library is built with TLS support; its classes must be seen the same way here.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/text.hpp"
#include "support/process.hpp"
#include "support/tls.hpp"

namespace orvel::testing {
namespace {

// One self-signed certificate for 127.0.0.1 per test process, removed at exit.
struct Certificate {
  TempDir dir;
  TlsIdentity identity = makeSelfSignedIdentity(dir.path());
  const std::string& cert = identity.certificate;
  const std::string& key = identity.key;
};

const Certificate& certificate() {
  static const Certificate made;
  return made;
}

bool sameName(const std::string& a, const std::string& b) { return base::equalFoldAscii(a, b); }

constexpr uint64_t kEndlessCap = uint64_t{256} << 20;

}  // namespace

bool FakeRequest::hasHeader(const std::string& name) const { return headerCount(name) > 0; }

size_t FakeRequest::headerCount(const std::string& name) const {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(),
                                           [&](const auto& h) { return sameName(h.first, name); }));
}

std::string FakeRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return {};
}

struct FakeService::Impl {
  using Handler = std::function<Scripted(const FakeRequest&)>;
  // A fixed answer is kept once and sent from where it lies. Copied for each request (out of the
  // route, then into the library's response), an answer of a hundred mebibytes took seconds to
  // start on a busy machine, and those seconds counted against the tool's fixed 10 s limit.
  using Answer = std::shared_ptr<const Scripted>;
  struct Route {
    Answer fixed;
    Handler handler;  // when fixed is empty
  };

  bool https = false;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<FakeRequest> received;
  size_t bodyLimit = SIZE_MAX;
  std::chrono::seconds clockOffset{0};
  size_t readRate = 0;

  // Sleeps in small slices so that a stopping server never waits for a scripted delay.
  void pause(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  FakeRequest record(const httplib::Request& req, std::string body, uint64_t bodySize,
                     std::vector<FakePart> parts = {}) {
    FakeRequest fake;
    fake.method = req.method;
    fake.path = req.target.empty() ? req.path : req.target;
    for (const auto& [name, value] : req.headers) {
      // The library adds these itself; they were not on the wire.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      fake.headers.emplace(name, value);
    }
    fake.body = std::move(body);
    fake.bodySize = bodySize;
    fake.parts = std::move(parts);
    std::lock_guard lock(mutex);
    received.push_back(fake);
    return fake;
  }

  Route find(const FakeRequest& fake) const {
    std::lock_guard lock(mutex);
    std::string withoutQuery = fake.path.substr(0, fake.path.find('?'));
    auto exact = routes.find({fake.method, fake.path});
    if (exact != routes.end()) return exact->second;
    auto plain = routes.find({fake.method, withoutQuery});
    if (plain != routes.end()) return plain->second;
    return {};
  }

  // The handler runs outside the lock: it may ask the service for what it received.
  Answer scriptFor(const FakeRequest& fake) const {
    Route route = find(fake);
    if (route.fixed) return route.fixed;
    if (route.handler) return std::make_shared<const Scripted>(route.handler(fake));
    return std::make_shared<const Scripted>(Scripted{404, "not found", {}, 0, false, 0});
  }

  void answer(const FakeRequest& fake, httplib::Response& res) {
    const Answer answer = scriptFor(fake);
    const Scripted& script = *answer;
    if (script.delayMs > 0) pause(script.delayMs);
    if (stopping) return;

    res.status = script.status;
    res.set_header("Date", httpDate());
    std::string contentType = "text/plain";
    for (const auto& [name, value] : script.headers) {
      if (sameName(name, "Content-Type")) {
        contentType = value;
      } else if (sameName(name, "Date")) {
        res.headers.erase("Date");
        res.set_header(name, value);
      } else {
        res.set_header(name, value);
      }
    }
    if (script.endless) {
      // Written in blocks of at least 64 KiB, so that a short unit does not become a slow answer.
      auto unit = std::make_shared<std::string>();
      while (unit->size() < (size_t{64} << 10)) *unit += script.body.empty() ? " " : script.body;
      auto sent = std::make_shared<uint64_t>(0);
      // A client without a limit of its own would take it all; the cap spares the machine that
      // runs the tests. Returning false ends the answer.
      auto provider = [this, unit, sent](size_t, httplib::DataSink& sink) {
        if (stopping || *sent >= kEndlessCap) return false;
        *sent += unit->size();
        return sink.write(unit->data(), unit->size());
      };
      res.set_chunked_content_provider(contentType, provider);
      return;
    }
    if (script.bytesPerSecond > 0) {
      sendPaced(res, answer, contentType);
      return;
    }
    if (!script.cutBody && script.stallMs == 0) {
      if (script.body.empty()) {
        res.set_content("", contentType);
        return;
      }
      res.set_content_provider(
          script.body.size(), contentType,
          [this, answer](size_t offset, size_t length, httplib::DataSink& sink) {
            return !stopping && sink.write(answer->body.data() + offset, length);
          });
      return;
    }
    res.set_content_provider(
        script.body.size(), contentType,
        [this, answer](size_t offset, size_t, httplib::DataSink& sink) {
          const std::string& body = answer->body;
          size_t half = body.size() / 2;
          if (offset == 0 && half > 0 && !sink.write(body.data(), half)) return false;
          if (answer->cutBody) return false;  // the connection closes with the body incomplete
          pause(answer->stallMs);
          if (stopping) return false;
          size_t from = offset == 0 ? half : offset;
          return sink.write(body.data() + from, body.size() - from);
        });
  }

  // Pieces of a tenth of a second's worth (one byte at least), each followed by its pause.
  void sendPaced(httplib::Response& res, const Answer& answer, const std::string& contentType) {
    const size_t rate = static_cast<size_t>(answer->bytesPerSecond);
    const size_t size = answer->body.size();
    const size_t end = answer->cutBody ? size / 2 : size;
    res.set_content_provider(
        size, contentType,
        [this, answer, rate, end](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset >= end) return false;  // the connection closes with the body incomplete
          const size_t piece = std::min(std::max<size_t>(rate / 10, 1), end - offset);
          if (!sink.write(answer->body.data() + offset, piece)) return false;
          pause(static_cast<int>(piece * 1000 / rate));
          return !stopping.load();
        });
  }

  // Holds the reader back so that body bytes come in at the configured rate.
  void paceRead(std::chrono::steady_clock::time_point start, uint64_t received) {
    const size_t rate = readRateNow();
    if (rate == 0) return;
    const auto due = start + std::chrono::milliseconds(received * 1000 / rate);
    const auto now = std::chrono::steady_clock::now();
    if (due > now) {
      pause(static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()));
    }
  }

  size_t readRateNow() const {
    std::lock_guard lock(mutex);
    return readRate;
  }

  void handlePlain(const httplib::Request& req, httplib::Response& res) {
    std::string body = req.body.substr(0, std::min(req.body.size(), limit()));
    answer(record(req, std::move(body), req.body.size()), res);
  }

  void handleWithReader(const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) {
    std::string body;
    uint64_t size = 0;
    size_t keep = limit();
    const auto start = std::chrono::steady_clock::now();
    auto keepBytes = [&](const char* data, size_t length) {
      size += length;
      if (body.size() < keep) body.append(data, std::min(length, keep - body.size()));
      paceRead(start, size);
      return !stopping.load();
    };
    std::vector<FakePart> parts;
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& part) {
            parts.push_back(FakePart{part.name, part.filename, part.content_type, {}});
            return true;
          },
          [&](const char* data, size_t length) {
            size += length;
            std::string& content = parts.back().content;
            if (content.size() < keep)
              content.append(data, std::min(length, keep - content.size()));
            paceRead(start, size);
            return !stopping.load();
          });
    } else {
      reader(keepBytes);
    }
    FakeRequest fake = record(req, std::move(body), size, std::move(parts));
    answer(fake, res);
  }

  std::string httpDate() const {
    std::chrono::seconds offset;
    {
      std::lock_guard lock(mutex);
      offset = clockOffset;
    }
    const std::time_t when =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
    std::tm tm{};
    gmtime_r(&when, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);  // C locale names
    return text;
  }

  size_t limit() const {
    std::lock_guard lock(mutex);
    return bodyLimit;
  }
};

FakeService::FakeService(bool https) : impl_(std::make_unique<Impl>()) {
  impl_->https = https;
  if (https) {
    const Certificate& c = certificate();
    impl_->server = std::make_unique<httplib::SSLServer>(c.cert.c_str(), c.key.c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  if (!impl_->server->is_valid()) throw std::runtime_error("cannot set up the fake service");
  Impl* impl = impl_.get();
  auto plain = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handlePlain(req, res);
  };
  auto withReader = [impl](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
    impl->handleWithReader(req, res, reader);
  };
  httplib::Server& s = *impl_->server;
  s.Get(".*", plain);
  s.Options(".*", plain);
  // Requests without a body skip the reader handlers.
  s.Delete(".*", withReader);
  s.Post(".*", withReader);
  s.Put(".*", withReader);
  s.Patch(".*", withReader);
  s.Delete(".*", plain);
  s.Post(".*", plain);
  s.Put(".*", plain);
  s.Patch(".*", plain);
  s.set_read_timeout(30, 0);
  s.set_write_timeout(30, 0);
  impl_->port = s.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("cannot bind the fake service");
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // stop() does nothing to a server that has not started listening yet, which would leave the
  // destructor joining a thread blocked in accept. A server that cannot start ends its thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!impl_->server->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      impl_->server->stop();
      impl_->thread.join();
      throw std::runtime_error("the fake service did not start listening within 30 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeService::~FakeService() {
  impl_->stopping = true;
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeService::url() const {
  return std::string(impl_->https ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port);
}

int FakeService::port() const { return impl_->port; }

void FakeService::on(const std::string& method, const std::string& path, Scripted answer) {
  auto fixed = std::make_shared<const Scripted>(std::move(answer));
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{method, path}] = Impl::Route{std::move(fixed), {}};
}

void FakeService::on(const std::string& method, const std::string& path,
                     std::function<Scripted(const FakeRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{method, path}] = Impl::Route{{}, std::move(handler)};
}

void FakeService::setBodyLimit(size_t limit) {
  std::lock_guard lock(impl_->mutex);
  impl_->bodyLimit = limit;
}

void FakeService::setClockOffset(std::chrono::seconds offset) {
  std::lock_guard lock(impl_->mutex);
  impl_->clockOffset = offset;
}

void FakeService::setReadRate(size_t bytesPerSecond) {
  std::lock_guard lock(impl_->mutex);
  impl_->readRate = bytesPerSecond;
}

std::vector<FakeRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::string FakeService::certificatePath() { return certificate().cert; }

}  // namespace orvel::testing
