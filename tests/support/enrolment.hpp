#pragma once
// An enrolled fake home: cfg.yaml with a real key pair, pointing at a service address.

#include <string>

#include "support/process.hpp"
#include "support/samples.hpp"

namespace orvel::testing {

struct TestKeys {
  std::string publicPem;
  std::string privatePem;
};

// Key pairs made once per test program (RSA key generation is slow under the sanitizer).
const TestKeys& testKeys(int which = 0);

struct Enrolment {
  std::string uuid = "sys-1";
  std::string fleet = "fleet-a";
  std::string mqttId;
  std::string token = kSetupToken;
  int version = 1;
};

// plaintext sealed for the first test key pair, as the service seals its answers to an enrolled
// machine.
std::string seal(const std::string& plaintext);

// Writes ~/.orvel/cfg.yaml for the fake home, enrolled at site with the first test key pair.
void enrol(const FakeHome& home, const std::string& site, const Enrolment& enrolment = {});

}  // namespace orvel::testing
