#include "support/enrolment.hpp"

#include <sys/stat.h>

#include <stdexcept>

#include "models/envelope.hpp"
#include "models/system.hpp"

namespace orvel::testing {

const TestKeys& testKeys(int which) {
  static const TestKeys pairs[2] = {[] {
                                      auto k = models::generateKeyPair(2048);
                                      return TestKeys{k->first, k->second};
                                    }(),
                                    [] {
                                      auto k = models::generateKeyPair(2048);
                                      return TestKeys{k->first, k->second};
                                    }()};
  return pairs[which];
}

void enrol(const FakeHome& home, const std::string& site, const Enrolment& enrolment) {
  ::mkdir(home.orvelDir().c_str(), 0755);
  models::SystemConfiguration system;
  system.UUID = enrolment.uuid;
  system.Fleet = enrolment.fleet;
  system.MqttID = enrolment.mqttId;
  system.Token = enrolment.token;
  system.Version = enrolment.version;
  system.PublicKey = testKeys().publicPem;
  system.PrivateKey = testKeys().privatePem;
  system.Site = site;
  if (auto st = system.WriteToFile(home.orvelDir()); !st) {
    throw std::runtime_error(st.error().message());
  }
}

}  // namespace orvel::testing
