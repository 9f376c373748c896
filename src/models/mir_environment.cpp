#include "models/mir_environment.hpp"

#include <cstdlib>
#include <string>

#include "base/console.hpp"
#include "base/text.hpp"
#include "prompt/prompt.hpp"

namespace orvel::models {
namespace {

MiRVehicle completeVehicle(const Vehicle& vehicle) {
  MiRVehicle mir;
  mir.UUID = vehicle.UUID;
  mir.Token = vehicle.Token;
  mir.Prefix = vehicle.Prefix;
  mir.Topics = vehicle.Topics;
  mir.Variables = vehicle.Variables;

  if (mir.Prefix.empty()) {
    prompt::PrintColoredText("Vehicle with UUID(" + mir.UUID +
                                 ") improperly configured in Orvel FMS, Missing Ip (prefix). ",
                             false, "yellow");
    mir.Prefix = prompt::PromptUserForInput(
        "Enter the Ip (prefix) for vehicle with UUID " + mir.UUID + ": \n", true, "cyan");
    base::printLine("Inputed MIRPrefix:  " + base::escapeForTerminal(mir.Prefix));
  }

  mir.Username = prompt::PromptUserForInput(
      "Enter the Username for vehicle with Prefix (Ip) " + mir.Prefix + ": \n", true, "cyan");
  base::printLine("Inputed Username:  " + base::escapeForTerminal(mir.Username));

  mir.Password = prompt::PromptUserForSecret(
      "Enter the Password for vehicle with Prefix (Ip) " + mir.Prefix + ": \n", true, "cyan");
  // The label alone: the operator sees the step was taken, never the password.
  base::printLine("Inputed Password: ");
  base::printLine("");
  return mir;
}

}  // namespace

MIRConfiguration GetMIREnvironmentConfiguration(const Configuration& conf) {
  MIRConfiguration mir;
  const char* integrationType = std::getenv("INTEGRATION_TYPE");
  mir.IntegrationType = integrationType ? integrationType : "";
  mir.UUID = conf.UUID;
  mir.Fleet = conf.Fleet;
  mir.Topics = conf.Topics;
  mir.MqttID = conf.MqttID;
  mir.InfluxDetails = conf.InfluxDetails;
  mir.Variables = conf.Variables;

  mir.MIRVehicles.emplace();
  if (conf.Vehicles) {
    mir.MIRVehicles->reserve(conf.Vehicles->size());
    for (const Vehicle& vehicle : *conf.Vehicles) {
      mir.MIRVehicles->push_back(completeVehicle(vehicle));
    }
  }
  return mir;
}

}  // namespace orvel::models
