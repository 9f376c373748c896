/*
 * Obtains the answers for a run without a console from one JSON object on standard input.
 * AnswersGivenAhead decides whether to read at all, ReadAnswersFromInput collects the text up to
 * its end under a deadline and a size limit, and ReadAnswers turns it into Answers.
 * CheckMirAnswers is a separate step that compares answers already read with the vehicles of a
 * configuration. Error messages name keys and vehicles but not the values given.
 */
#include "models/answers.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/file.hpp"
#include "base/transfer_limits.hpp"
#include "codec/json.hpp"
#include "models/params.hpp"

namespace orvel::models {

namespace {

constexpr size_t kMaxAnswersBytes = 1 << 20;
// Automation writes its answers at once; a person piping them by hand has time enough.
constexpr long kDefaultAnswersSeconds = 30;

// Neither the answers nor a part of them is quoted: every value may be a secret.
std::string lateAnswersMessage(bool someArrived, std::chrono::seconds limit) {
  const std::string within = "within " + base::secondsText(limit) + " (ORVEL_ANSWERS_TIMEOUT)";
  if (someArrived) {
    return "the answers on standard input did not end " + within +
           "; close standard input after them, or run with </dev/null";
  }
  return "no answers arrived on standard input " + within +
         "; give them there, or run with </dev/null";
}

// The document's outer shape; the vehicles are read one by one below.
struct AnswersDocument {
  std::optional<std::string> Pin;
  std::optional<std::string> AccessToken;
  std::optional<codec::ValueMap> Vehicles;
};

// Returns a pointer into fields, valid only while that map lives. It is null for a missing key and
// also for a value that is not a text, so a JSON null counts as no answer.
const std::string* textOf(const codec::ValueMap& fields, const char* key) {
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : std::get_if<std::string>(&it->second.data);
}

Result<VehicleAnswers> vehicleAnswers(const std::string& uuid, const codec::Value& value) {
  const auto* fields = std::get_if<codec::ValueMap>(&value.data);
  if (fields == nullptr) return Error("the answers for vehicle " + uuid + " are not an object");
  VehicleAnswers answers;
  // Checks each key, including ones not used below: {"user": "a", "port": 80} fails and names
  // port. Without this, a number given as password would look like a missing answer.
  for (const auto& [key, item] : *fields) {
    if (!item.isNull() && !std::holds_alternative<std::string>(item.data)) {
      return Error("the answer " + key + " for vehicle " + uuid + " is not a text");
    }
  }
  // An empty text is still copied and so counts as an answer; only an absent or null one leaves
  // the field unset.
  if (const auto* t = textOf(*fields, "address")) answers.Address = *t;
  if (const auto* t = textOf(*fields, "user")) answers.User = *t;
  if (const auto* t = textOf(*fields, "password")) answers.Password = *t;
  return answers;
}

}  // namespace

}  // namespace orvel::models

// A specialization has to stand in a namespace enclosing the template, so orvel::models is closed
// for it and opened again. It must come before ReadAnswers, whose readJson call uses it.
template <>
struct orvel::codec::Schema<orvel::models::AnswersDocument> {
  static constexpr auto fields() {
    using R = orvel::models::AnswersDocument;
    return std::make_tuple(codec::field(&R::Pin, "pin", ""),
                           codec::field(&R::AccessToken, "access_token", ""),
                           codec::field(&R::Vehicles, "vehicles", ""));
  }
};

namespace orvel::models {

Result<Answers> ReadAnswers(std::string_view json) {
  // Input from /dev/null ends at once without text. That means no answers here, where the JSON
  // reader would find no value to read.
  if (json.find_first_not_of(" \t\r\n") == std::string_view::npos) return Answers{};
  AnswersDocument document;
  // The reader's messages name keys and kinds, never the values.
  if (auto st = codec::readJson(json, document); !st) {
    return Error::wrap("error reading the answers on standard input", st.error());
  }
  Answers answers;
  answers.Pin = document.Pin;
  answers.AccessToken = document.AccessToken;
  if (document.Vehicles) {
    for (const auto& [uuid, value] : *document.Vehicles) {
      // One faulty vehicle fails the whole reading, so the caller gets either all the answers or
      // none.
      auto vehicle = vehicleAnswers(uuid, value);
      if (!vehicle) {
        return Error::wrap("error reading the answers on standard input", vehicle.error());
      }
      answers.Vehicles[uuid] = std::move(*vehicle);
    }
  }
  return answers;
}

std::chrono::seconds AnswersTimeout() {
  return base::secondsFromEnv("ORVEL_ANSWERS_TIMEOUT", kDefaultAnswersSeconds);
}

Result<Answers> ReadAnswersFromInput(std::chrono::seconds limit) {
  using Clock = std::chrono::steady_clock;
  // Fixed once for the whole reading, so a writer that sends a few bytes now and then cannot
  // extend the wait.
  const Clock::time_point deadline = Clock::now() + limit;
  std::string text;
  char buffer[65536];
  for (;;) {
    // Rounded up: with 0.4 ms left, rounding down would give 0 and end the wait too early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error(lateAnswersMessage(!text.empty(), limit));
    pollfd input{STDIN_FILENO, POLLIN, 0};
    // poll takes its timeout as an int of milliseconds, about 24.8 days at most. A longer wait is
    // cut to that, and the loop then waits for the rest.
    const int ready =
        ::poll(&input, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    // A signal interrupted the wait; the next pass works out the remaining time afresh.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0)
      return Error::wrap("error reading the answers on standard input",
                         base::systemError("poll", "standard input", errno));
    if (ready == 0) continue;  // the deadline is checked above
    // Also reached when the writer has closed its end, which poll reports without being asked;
    // read then returns 0.
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // EAGAIN can occur when standard input is set to non-blocking, so it means waiting again, not
    // failure.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0)
      return Error::wrap("error reading the answers on standard input",
                         base::systemError("read", "standard input", errno));
    // Only the end of input finishes the reading. A complete object from a writer that stays open
    // still runs into the deadline.
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // Exactly 1048576 bytes are accepted. Checked after each read, so the text exceeds the limit
    // by at most one buffer before the run fails.
    if (text.size() > kMaxAnswersBytes) {
      return Error("error reading the answers on standard input - larger than 1 MiB");
    }
  }
  return ReadAnswers(text);
}

// Three outcomes: an error, nullopt when the console should be asked, or the answers, which may be
// empty. Reading uses up the input, so the caller must keep the result.
Result<std::optional<Answers>> AnswersGivenAhead(const RunParams& params) {
  if (!params.Json || ::isatty(STDIN_FILENO)) return std::optional<Answers>();
  auto answers = ReadAnswersFromInput(AnswersTimeout());
  if (!answers) return answers.error();
  return std::optional<Answers>(std::move(*answers));
}

// Stops at the first gap, going through vehicles in configuration order and through address, user
// and password within each. Only presence is tested, so an empty text passes.
Status CheckMirAnswers(const Configuration& conf, const Answers& answers) {
  if (!conf.Vehicles) return ok();
  for (const Vehicle& vehicle : *conf.Vehicles) {
    auto it = answers.Vehicles.find(vehicle.UUID);
    // Null when the answers have no entry for this vehicle, which then counts as lacking each
    // field.
    const VehicleAnswers* given = it == answers.Vehicles.end() ? nullptr : &it->second;
    auto missing = [&](const char* field) {
      return Error("no answer for vehicle " + vehicle.UUID + ": " + field);
    };
    if (vehicle.Prefix.empty() && (given == nullptr || !given->Address)) return missing("address");
    if (given == nullptr || !given->User) return missing("user");
    // given cannot be null here, because the line above has already returned in that case.
    if (!given->Password) return missing("password");
  }
  return ok();
}

}  // namespace orvel::models
