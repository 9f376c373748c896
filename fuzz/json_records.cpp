// The JSON reader on the records the service sends: the fleet configuration, the MIR fleet
// configuration, both schedule forms and the map description. The first byte picks the record.
// Whatever reads must survive the tool's own writer: decode, write, decode again gives the same
// record; a map description also survives the description file written from it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.hpp"
#include "codec/yaml.hpp"
#include "models/fleets.hpp"
#include "models/maps.hpp"
#include "models/mir_configuration.hpp"
#include "models/tasks.hpp"
#include "same.hpp"

namespace {

using orvel::fuzz::Form;

template <class T>
void roundTrip(std::string_view text) {
  T first;
  if (!orvel::codec::readJson(text, first)) return;
  const std::string written = orvel::codec::writeJson(first);
  T second;
  if (auto st = orvel::codec::readJson(written, second); !st) {
    orvel::fuzz::mismatch("into a read failure: " + st.error().message(), text, written);
  }
  if (!orvel::fuzz::same<Form::Json>(first, second)) {
    orvel::fuzz::mismatch("the record", written, orvel::codec::writeJson(second));
  }
}

// A received map description goes on to the description file the tool writes.
void mapDescription(std::string_view text) {
  orvel::models::MapConfigMarshalHelper received;
  if (!orvel::codec::readJson(text, received)) return;
  auto config = received.ToMapConfig();
  if (!config) return;
  const auto layout = orvel::codec::YamlLayout::FourSpace;
  const std::string written = orvel::codec::writeYaml(*config, layout);
  orvel::models::MapConfig stored;
  if (auto st = orvel::codec::readYaml(written, stored); !st) {
    orvel::fuzz::mismatch("into a read failure: " + st.error().message(), text, written);
  }
  if (!orvel::fuzz::same<Form::Yaml>(*config, stored)) {
    orvel::fuzz::mismatch("the stored description", written,
                          orvel::codec::writeYaml(stored, layout));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = orvel::fuzz::asText(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      roundTrip<orvel::models::Configuration>(text);
      break;
    case 1:
      roundTrip<orvel::models::MIRConfiguration>(text);
      break;
    case 2:
      roundTrip<std::optional<std::vector<orvel::models::ScheduledTask>>>(text);
      break;
    case 3:
      roundTrip<std::optional<std::vector<orvel::models::SmachScheduledTask>>>(text);
      break;
    case 4:
      roundTrip<orvel::models::MapConfigMarshalHelper>(text);
      mapDescription(text);
      break;
  }
  return 0;
}
