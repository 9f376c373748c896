#include "support/enrolment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "models/envelope.hpp"
#include "models/system.hpp"

namespace orvel::testing {

namespace {

// The pairs are kept in the build tree between test programs: every test runs in a process of its
// own, and two RSA key generations per process were a good part of a sanitizer run's time.
TestKeys loadOrMakeKeys(int which) {
  const std::string path = (std::filesystem::path(ORVEL_BINARY).parent_path() /
                            ("test-keys-" + std::to_string(which) + ".pem"))
                               .string();
  const std::string endOfPublic = "-----END PUBLIC KEY-----\n";
  if (std::ifstream in{path, std::ios::binary}) {
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const size_t cut = text.find(endOfPublic);
    if (cut != std::string::npos) {
      TestKeys keys{text.substr(0, cut + endOfPublic.size()),
                    text.substr(cut + endOfPublic.size())};
      if (models::parsePublicKeyPem(keys.publicPem) && !keys.privatePem.empty()) return keys;
    }
  }
  auto made = models::generateKeyPair(2048);
  if (!made) throw std::runtime_error(made.error().message());
  TestKeys keys{made->first, made->second};
  // Written whole under a name of this process's own, then renamed into place: a test running
  // alongside finds no file or a whole one.
  const std::string temporary = path + "." + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << keys.publicPem << keys.privatePem;
  }
  ::chmod(temporary.c_str(), 0600);
  std::rename(temporary.c_str(), path.c_str());
  return keys;
}

}  // namespace

const TestKeys& testKeys(int which) {
  if (which == 0) {
    static const TestKeys first = loadOrMakeKeys(0);
    return first;
  }
  static const TestKeys second = loadOrMakeKeys(1);
  return second;
}

std::string seal(const std::string& plaintext) {
  auto key = models::parsePublicKeyPem(testKeys().publicPem);
  if (!key) throw std::runtime_error(key.error().message());
  auto sealed = models::encryptEnvelope(*key, plaintext);
  if (!sealed) throw std::runtime_error(sealed.error().message());
  return *sealed;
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
