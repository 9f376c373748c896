// The YAML reader on the files the tool reads back: the stored system record (cfg.yaml) and the
// map description. The first byte picks the record. Both are files the tool also writes, so what
// reads must survive the writer: decode, write, decode again gives the same record. The fleet
// configuration, which the tool writes into the agent's files in both layouts, takes the same
// round trip: it is the record whose free-form values put arbitrary keys and texts through the
// writer.

#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/yaml.hpp"
#include "models/fleets.hpp"
#include "models/maps.hpp"
#include "models/system.hpp"
#include "same.hpp"

namespace {

using orvel::codec::YamlLayout;
using orvel::fuzz::Form;

template <class T>
void roundTrip(std::string_view text, YamlLayout layout) {
  T first;
  if (!orvel::codec::readYaml(text, first)) return;
  const std::string written = orvel::codec::writeYaml(first, layout);
  T second;
  if (auto st = orvel::codec::readYaml(written, second); !st) {
    orvel::fuzz::mismatch("into a read failure: " + st.error().message(), text, written);
  }
  if (!orvel::fuzz::same<Form::Yaml>(first, second)) {
    orvel::fuzz::mismatch("the record", written, orvel::codec::writeYaml(second, layout));
  }
  // The text read back is valid UTF-8 where the first may not have been; from there on the
  // written form must not change.
  const std::string again = orvel::codec::writeYaml(second, layout);
  T third;
  if (!orvel::codec::readYaml(again, third) || again != orvel::codec::writeYaml(third, layout)) {
    orvel::fuzz::mismatch("the written text", written, again);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = orvel::fuzz::asText(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      roundTrip<orvel::models::SystemConfiguration>(text, YamlLayout::FourSpace);
      break;
    case 1:
      roundTrip<orvel::models::MapConfig>(text, YamlLayout::FourSpace);
      break;
    case 2:
      roundTrip<orvel::models::Configuration>(text, YamlLayout::TwoSpace);
      break;
    case 3:
      roundTrip<orvel::models::Configuration>(text, YamlLayout::FourSpace);
      break;
  }
  return 0;
}
