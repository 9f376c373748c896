#pragma once
// The run parameters: one reference per command-line option. Each field points at the storage the
// option parser fills; a command may re-point a field (verify, setup, maps and pull-schedules point
// Site at the stored system record's site).

#include <memory>
#include <string>

#include "models/results.hpp"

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
  // -json: one result object on standard output, the person's text on standard error, and
  // setup's answers read from standard input when it is not a terminal.
  bool* Json = nullptr;
  // What the command reports in that object; filled whether or not -json was given.
  std::shared_ptr<RunResults> Results = std::make_shared<RunResults>();
};

inline bool wantsJson(const RunParams& params) { return params.Json != nullptr && *params.Json; }

}  // namespace orvel::models
