#pragma once
// The run parameters: one reference per command-line option. Each field points at the storage the
// option parser fills; a command may re-point a field (verify, setup, maps and pull-schedules point
// Site at the stored system record's site).

#include <string>

namespace orvel::models {

struct RunParams {
  std::string* Pin = nullptr;
  std::string* ConfigPath = nullptr;
  bool* UseHTTP = nullptr;
  std::string* MapMode = nullptr;
  bool* Log = nullptr;
  bool* Split = nullptr;
  std::string* Site = nullptr;
  std::string* Format = nullptr;
  bool* InsecureSkipVerify = nullptr;
  bool* Sim = nullptr;
};

}  // namespace orvel::models
