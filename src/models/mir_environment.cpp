/*
 * Builds the agent's fleet record from the service's one and fills in what the operator has to
 * supply. Fleet-level fields are copied across, then each vehicle goes through completeVehicle,
 * which asks for a missing address, the user name and the password in that order. The Asker hides
 * where the answers come from, so the sequence of questions is the same on the console and with
 * prepared answers.
 */
#include "models/mir_environment.hpp"

#include <cstdlib>
#include <string>

#include "base/console.hpp"
#include "base/text.hpp"
#include "prompt/prompt.hpp"

namespace orvel::models {
namespace {

// One question: typed on the console, or taken from the answers given ahead of time.
class Asker {
 public:
  explicit Asker(const VehicleAnswers* given) : given_(given) {}

  // The member pointer ties a question to the VehicleAnswers field that answers it; secret matters
  // only on the console.
  std::string ask(const std::string& question, std::optional<std::string> VehicleAnswers::*field,
                  bool secret) const {
    if (given_ == nullptr) {
      return secret ? prompt::PromptUserForSecret(question, true, "cyan")
                    : prompt::PromptUserForInput(question, true, "cyan");
    }
    prompt::PrintColoredText(question, true, "cyan");
    const auto& answer = given_->*field;
    return answer ? *answer : std::string();
  }

 private:
  // Borrowed, so it must outlive the Asker; null means the console.
  const VehicleAnswers* given_;
};

MiRVehicle completeVehicle(const Vehicle& vehicle, const Asker& asker) {
  MiRVehicle mir;
  mir.UUID = vehicle.UUID;
  mir.Token = vehicle.Token;
  mir.Prefix = vehicle.Prefix;
  mir.Topics = vehicle.Topics;
  mir.Variables = vehicle.Variables;

  // Settled before the login, because both login questions name the robot by this prefix.
  if (mir.Prefix.empty()) {
    prompt::PrintColoredText("Vehicle with UUID(" + mir.UUID +
                                 ") improperly configured in Orvel FMS, Missing Ip (prefix). ",
                             false, "yellow");
    mir.Prefix = asker.ask("Enter the Ip (prefix) for vehicle with UUID " + mir.UUID + ": \n",
                           &VehicleAnswers::Address, false);
    base::printLine("Inputed MIRPrefix:  " + base::escapeForTerminal(mir.Prefix));
  }

  // The labels alone for the login: the operator sees each step was taken, and a console log
  // or a journal never holds the robot's credentials. The address is no secret and is shown.
  mir.Username = asker.ask("Enter the Username for vehicle with Prefix (Ip) " + mir.Prefix + ": \n",
                           &VehicleAnswers::User, false);
  base::printLine("Inputed Username: ");

  mir.Password = asker.ask("Enter the Password for vehicle with Prefix (Ip) " + mir.Prefix + ": \n",
                           &VehicleAnswers::Password, true);
  base::printLine("Inputed Password: ");
  base::printLine("");
  return mir;
}

}  // namespace

MIRConfiguration GetMIREnvironmentConfiguration(const Configuration& conf, const Answers* answers) {
  MIRConfiguration mir;
  const char* integrationType = std::getenv("INTEGRATION_TYPE");
  // An unset variable gives null, from which a string must not be built.
  mir.IntegrationType = integrationType ? integrationType : "";
  mir.UUID = conf.UUID;
  mir.Fleet = conf.Fleet;
  mir.Topics = conf.Topics;
  mir.MqttID = conf.MqttID;
  mir.InfluxDetails = conf.InfluxDetails;
  mir.Variables = conf.Variables;

  // Engaged even when conf has no vehicle list, so the result then holds an empty list, not an
  // absent one.
  mir.MIRVehicles.emplace();
  if (conf.Vehicles) {
    mir.MIRVehicles->reserve(conf.Vehicles->size());
    for (const Vehicle& vehicle : *conf.Vehicles) {
      const VehicleAnswers* given = nullptr;
      // Stands in for a vehicle without an entry. Passing null instead would send its questions to
      // the console although answers were prepared.
      static const VehicleAnswers kNone;
      if (answers != nullptr) {
        auto it = answers->Vehicles.find(vehicle.UUID);
        given = it == answers->Vehicles.end() ? &kNone : &it->second;
      }
      mir.MIRVehicles->push_back(completeVehicle(vehicle, Asker(given)));
    }
  }
  return mir;
}

}  // namespace orvel::models
