#pragma once
// Golden files, standard output capture, and the PyYAML read-back of written YAML: what the tests
// of the records and of the setup command's writers share.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "support/file_size_limit.hpp"
#include "support/process_state.hpp"
#include "support/tree.hpp"

namespace orvel::testing {

// Compares actual with tests/fixtures/golden/<name>. With ORVEL_UPDATE_GOLDEN=1 in the
// environment the file is rewritten instead (review the diff before committing it); where CI is
// set that switch fails the test and the file is compared.
void expectGolden(const std::string& name, const std::string& actual);
std::string readGolden(const std::string& name);

// Everything written to file descriptor 1 between construction and take(), C stdio included.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string take();

 private:
  void restore();
  int saved_ = -1;
  int file_ = -1;
  std::string text_;
};

// Runs body in a forked child with its standard output discarded; returns what body returned.
std::string inChild(const std::function<std::string()>& body);

// Clears ORVEL_HOST_OVERRIDE for the guard's lifetime, so that requests go to the test's own
// service, and puts back what was there.
class HostOverrideCleared {
 public:
  HostOverrideCleared() { env_.unset("ORVEL_HOST_OVERRIDE"); }

 private:
  ScopedEnv env_;
};

// One YAML text to read back, and the JSON form of the same record (a fleet configuration or its
// MIR variant) that it must agree with once the YAML form's omissions are accounted for.
struct YamlReadBack {
  std::string label;
  std::string json;
  std::string yaml;
};

// Loads each YAML with PyYAML (the safe loader, YAML 1.1) and compares it with the JSON, strictly:
// a boolean is not a number, and a text that reads back as anything else is a failure.
void expectYamlReadsBackAsJson(const std::vector<YamlReadBack>& cases);

}  // namespace orvel::testing
