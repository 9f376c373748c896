// Enrolment by PIN and its verification.

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "codec/json.hpp"
#include "models/envelope.hpp"
#include "models/verification.hpp"
#include "sim.hpp"

namespace fmssim {

namespace {

// The JSON reply to an enrolment. It is filled by position in the /r/system/ handler, so changing
// the order of the members here means changing it there too.
struct EnrolmentAnswer {
  std::string uuid, fleet, client_id, password, public_key, private_key;
  int32_t version = 0;
  std::string timestamp;
};

// Gives n hex digits. 16 divides the generator's range evenly, so each digit is equally likely.
std::string randomHex(size_t n) {
  // Enrolments make their texts in parallel.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kHex[rng() % 16];
  return s;
}

// Cuts 32 digits into groups of 8-4-4-4-12. Digits 12 and 16, counted from 0, are skipped: the
// fixed 4 (version) and a (variant) stand in their places, which keeps the length right.
std::string uuid4() {
  std::string h = randomHex(32);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) +
         "-" + h.substr(20, 12);
}

std::string nowText() {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

}  // namespace

}  // namespace fmssim

// A specialization cannot be written inside fmssim, so the namespace is closed around it. It has
// to come before the writeJson call that uses it.
template <>
struct orvel::codec::Schema<fmssim::EnrolmentAnswer> {
  static constexpr auto fields() {
    using R = fmssim::EnrolmentAnswer;
    return std::make_tuple(
        codec::field(&R::uuid, "uuid", ""), codec::field(&R::fleet, "fleet", ""),
        codec::field(&R::client_id, "client_id", ""), codec::field(&R::password, "password", ""),
        codec::field(&R::public_key, "public_key", ""),
        codec::field(&R::private_key, "private_key", ""), codec::field(&R::version, "version", ""),
        codec::field(&R::timestamp, "timestamp", ""));
  }
};

namespace fmssim {

// The caller holds the state's mutex, since checking a PIN and marking it used must be one step;
// otherwise two parallel requests could both take it. As soon as there are robots, their own PINs
// count and the one from the options is no longer accepted.
State::PinTaken State::takePin(const std::string& pin) {
  if (pin.empty()) return {};
  if (robots_.empty()) {
    if (pin != options_.pin) return {};
    if (pinUsed_) return {PinTaken::Used, ""};
    pinUsed_ = true;
    return {PinTaken::Taken, ""};
  }
  // The first match decides. That is enough because addRobots gives no two robots the same PIN.
  for (auto& [name, robot] : robots_) {
    if (robot.pin != pin) continue;
    if (robot.pinUsed) return {PinTaken::Used, name};
    robot.pinUsed = true;
    return {PinTaken::Taken, name};
  }
  return {};
}

// Names run robot-001, robot-002 and so on. It takes no lock; main calls it before the server
// listens.
void State::addRobots(int count) {
  std::mt19937 rng{std::random_device{}()};
  std::set<std::string> taken;
  for (int i = 1; i <= count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "robot-%03d", i);
    std::string pin;
    do {
      // The remainder is 0 to 899999, so a PIN lies between 100000 and 999999 and has six digits
      // with no leading zero. A number drawn before fails to insert and is drawn again.
      pin = std::to_string(100000 + rng() % 900000);
    } while (!taken.insert(pin).second);
    robots_[name] = Robot{name, pin};
  }
}

// Looks up with find, as indexing would add a robot for an unknown name. The result points into
// the shared map, so the handlers use it under the lock.
Robot* State::robot(const std::string& name) {
  auto it = robots_.find(name);
  return it == robots_.end() ? nullptr : &it->second;
}

EnrolledSystem& State::enrol(EnrolledSystem system) {
  // The key is copied out before the record is moved, so that it does not depend on the moved-from
  // object.
  std::string token = system.token;
  return systems_[token] = std::move(system);
}

EnrolledSystem* State::byToken(const std::string& token) {
  auto it = systems_.find(token);
  return it == systems_.end() ? nullptr : &it->second;
}

// On nullptr the 403 answer is already filled in and the handler just returns. The result points
// into the state's records, so callers take the lock first and keep it while they use the record.
EnrolledSystem* authenticate(State& state, const httplib::Request& req, httplib::Response& res) {
  EnrolledSystem* system = state.byToken(req.get_header_value("X-Orvel-Setup-Token"));
  if (system == nullptr) {
    res.status = 403;
    res.set_content("invalid setup token", "text/plain");
  }
  return system;
}

void registerEnrolmentRoutes(httplib::Server& server, State& state) {
  // Parallel enrolments overlap: only the PIN and the record are taken under the lock; the key
  // pair is made and the service's delay (--enrol-delay=SECONDS, a slow service) is waited out
  // outside it.
  const auto& extra = state.options().extra;
  // Read once, when the routes are registered, and captured by value because this local is gone
  // when requests arrive. The state is captured by reference and must outlive the server.
  const auto delayOption = extra.find("enrol-delay");
  const double delaySeconds =
      delayOption == extra.end() ? 0.0 : std::atof(delayOption->second.c_str());
  server.Post("/r/system/", [&state, delaySeconds](const httplib::Request& req,
                                                   httplib::Response& res) {
    State::PinTaken pin;
    {
      std::lock_guard lock(state.mutex());
      pin = state.takePin(req.get_header_value("X-Orvel-Pin"));
    }
    // Empty outside a fleet, so the messages below read well either way: "the PIN of robot-007 was
    // used already" or "the PIN was used already".
    const std::string who = pin.robot.empty() ? std::string() : " of " + pin.robot;
    // The client gets the same answer for a wrong and a used PIN; only the simulator's own output
    // tells them apart.
    if (pin.outcome != State::PinTaken::Taken) {
      res.status = 401;
      res.set_content("wrong or used PIN", "text/plain");
      std::printf("fms-sim: refused enrolment: %s\n",
                  pin.outcome == State::PinTaken::Used ? ("the PIN" + who + " was used already").c_str()
                                                       : "wrong PIN");
      std::fflush(stdout);
      return;
    }
    auto keys = orvel::models::generateKeyPair(2048);
    if (!keys) {
      res.status = 500;
      res.set_content(keys.error().message(), "text/plain");
      return;
    }
    if (delaySeconds > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(delaySeconds));
    }
    // Filled by position. The 40 random digits become the token by which later requests find this
    // record.
    EnrolledSystem system{
        uuid4(), "demo-fleet", state.options().mqttId, randomHex(40), keys->first, keys->second,
        1,       pin.robot};
    // The token leaves as "password" and the MQTT id as "client_id". The client then sends the
    // token back in X-Orvel-Setup-Token.
    EnrolmentAnswer answer{system.uuid,         system.fleet,         system.mqttId,  system.token,
                           system.publicKeyPem, system.privateKeyPem, system.version, nowText()};
    {
      // The record is stored before the handler returns, so a client that has its answer can
      // verify at once.
      std::lock_guard lock(state.mutex());
      state.enrol(system);
    }
    res.status = 201;
    res.set_content(orvel::codec::writeJson(answer), "application/json");
    std::printf("fms-sim: enrolled system %s%s%s (PIN%s used)\n", system.uuid.c_str(),
                pin.robot.empty() ? "" : " as ", pin.robot.c_str(), who.c_str());
    std::fflush(stdout);
  });

  server.Post("/r/verify/", [&state](const httplib::Request& req, httplib::Response& res) {
    // Held to the end of the handler, because system points into the shared records.
    std::lock_guard lock(state.mutex());
    EnrolledSystem* system = authenticate(state, req, res);
    if (system == nullptr) return;
    // The simulator kept the private key it handed out, so it can open what the client sealed with
    // the public one. The reply is sealed for the same pair.
    auto opened = orvel::models::decryptEnvelope(system->privateKeyPem, req.body);
    orvel::models::VerificationData data;
    // The order matters: *opened may be read only after opening succeeded, and data is compared
    // only after readJson has filled it.
    if (!opened || !orvel::codec::readJson(*opened, data).ok() || data.UUID != system->uuid ||
        data.Token != system->token) {
      res.status = 400;
      res.set_content("verification payload does not match the enrolled system", "text/plain");
      return;
    }
    auto pub = orvel::models::parsePublicKeyPem(system->publicKeyPem);
    // A key that does not parse is turned into a failed result of the same type, so the one check
    // below covers both failures.
    auto sealed = pub ? orvel::models::encryptEnvelope(
                            *pub, R"({"status":"System verified: )" + system->uuid + "\"}")
                      : orvel::Result<std::string>(pub.error());
    if (!sealed) {
      res.status = 500;
      return;
    }
    res.status = 200;
    res.set_content(*sealed, "text/plain");
  });
}

}  // namespace fmssim
