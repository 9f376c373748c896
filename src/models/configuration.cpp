#include <utility>

#include "models/fleets.hpp"

namespace orvel::models {

std::vector<Configuration> Configuration::Split() const {
  std::vector<Configuration> pieces;
  if (!Vehicles) return pieces;
  pieces.reserve(Vehicles->size());
  for (const Vehicle& vehicle : *Vehicles) {
    Configuration piece;
    piece.UUID = UUID;
    piece.Fleet = Fleet;
    piece.Topics = Topics;
    piece.Vehicles = std::vector<Vehicle>{vehicle};
    piece.MqttID = MqttID;
    // Influx details, variables and the integration type belong to the fleet as a whole, not to
    // one robot's process, so the pieces leave them out.
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

}  // namespace orvel::models
