#pragma once
// What the end-to-end tests of the maps command share: a home enrolled against a scripted
// service, runs of the built tool in a working directory of its own, and the map description
// that is uploaded.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "models/envelope.hpp"
#include "support/enrolment.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"

namespace orvel::testing {

inline constexpr const char* kMapsToken = "tok-5e1f2a";
inline const std::string kPrefix = "error executing map command - ";

inline void enrolAt(const FakeHome& home, const std::string& site) {
  enrol(home, site, {.token = kMapsToken});
}

inline std::string open(const std::string& envelope) {
  auto opened = models::decryptEnvelope(testKeys().privatePem, envelope);
  EXPECT_TRUE(opened.ok()) << opened.error().message();
  return opened.ok() ? *opened : std::string();
}

inline bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Runs the built tool in a working directory with the fake home; without an override the
// requests follow the site of the stored record.
inline RunResult runOrvelIn(const FakeHome& home, const std::string& cwd,
                            std::vector<std::string> args,
                            std::map<std::string, std::string> env = {}) {
  RunOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.cwd = cwd;
  return runOrvel(home, std::move(options));
}

class MapsTest : public ::testing::Test {
 protected:
  void SetUp() override { enrolAt(home_, service_.url()); }

  RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    return runOrvelIn(home_, work_.path(), std::move(args), std::move(env));
  }

  std::string at(const std::string& relative) const { return work_ / relative; }

  FakeService service_;
  FakeHome home_;
  TempDir work_;
};

inline constexpr const char* kMapYaml =
    "image: maps/site/floor1.pgm\n"
    "resolution: 0.050000\n"
    "origin: [-10.000000, -10.500000, 0.000000]\n"
    "negate: 0\n"
    "occupied_thresh: 0.65\n"
    "free_thresh: 0.196\n"
    "mode: trinary\n";

}  // namespace orvel::testing
