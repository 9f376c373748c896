#pragma once
// Answers given ahead of time: with -json, when standard input is not a terminal, it holds one
// JSON object instead of typed answers, so that automation can run setup without a console:
//   {"pin": "...", "access_token": "...", "vehicles": {"<vehicle UUID>": {"address": "...",
//    "user": "...", "password": "..."}}}
// init takes the PIN from it when -pin is not given, so that the PIN appears on no command line.
// Every value in it may be a secret: none is ever printed, and none is put into the environment,
// which every child process would inherit.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "codec/schema.hpp"
#include "codec/value.hpp"
#include "models/fleets.hpp"

namespace orvel::models {

struct VehicleAnswers {
  std::optional<std::string> Address;
  std::optional<std::string> User;
  std::optional<std::string> Password;
};

struct Answers {
  std::optional<std::string> Pin;
  std::optional<std::string> AccessToken;
  std::map<std::string, VehicleAnswers> Vehicles;  // by vehicle UUID
};

// An empty text is an empty object: no answers at all.
Result<Answers> ReadAnswers(std::string_view json);

// ORVEL_ANSWERS_TIMEOUT: whole seconds, default 30: how long a run waits for its answers on
// standard input to end. A value that is not a positive number is ignored.
std::chrono::seconds AnswersTimeout();

// Reads the answers from standard input (at most 1 MiB), which must end within limit: an open
// standard input that nobody writes to (ssh without </dev/null, a cron job) fails the run with a
// message that says so instead of holding it for ever.
Result<Answers> ReadAnswersFromInput(std::chrono::seconds limit);

// The answers on standard input when they replace the console: with -json, when standard input is
// not a terminal; nullopt otherwise. Standard input is read here, within AnswersTimeout(), so call
// it only once a question needs an answer.
struct RunParams;
Result<std::optional<Answers>> AnswersGivenAhead(const RunParams& params);

// Fails, naming the first vehicle and field without an answer, when the MIR questions of conf
// could not all be answered: the address where the vehicle has no prefix, the user and the
// password for every vehicle.
Status CheckMirAnswers(const Configuration& conf, const Answers& answers);

}  // namespace orvel::models

template <>
struct orvel::codec::Schema<orvel::models::VehicleAnswers> {
  static constexpr auto fields() {
    using R = orvel::models::VehicleAnswers;
    return std::make_tuple(codec::field(&R::Address, "address", ""),
                           codec::field(&R::User, "user", ""),
                           codec::field(&R::Password, "password", ""));
  }
};
