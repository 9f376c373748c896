#pragma once
// The run parameters: the options as parsed, one plain value per option. Parsing fills them once;
// commands read them and never write them back, and nothing points into them.

#include <string>

#include "models/constants.hpp"

namespace orvel::models {

struct RunParams {
  std::string Pin;
  std::string ConfigPath;
  bool UseHTTP = true;
  std::string MapMode;
  bool Log = false;
  bool Split = false;
  std::string Site = std::string(kDefaultSite);
  std::string Format = "json";
  bool InsecureSkipVerify = false;
  bool Sim = false;
  // -json: one result object on standard output, the person's text on standard error, and
  // setup's answers read from standard input when it is not a terminal.
  bool Json = false;
  // -dry-run: work out every change, report it, and make none.
  bool DryRun = false;
};

}  // namespace orvel::models
