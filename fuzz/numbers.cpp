// Number parsing and formatting. The first byte picks how the rest is taken: as a number text for
// every parser (YAML integer and float, JSON decimal, the map description's single), or as the bits
// of a double and a float. Every value must come back unchanged from the shortest form each writer
// gives it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "codec/number.hpp"
#include "models/maps.hpp"
#include "same.hpp"

namespace {

namespace detail = orvel::codec::detail;
using orvel::codec::detail::Parsed;

template <class F>
void writeAndRead(F value) {
  const std::string yaml = detail::yamlNumber(value);
  F back = 0;
  if (detail::parseYamlFloat(yaml, back) != Parsed::Ok || !orvel::fuzz::sameNumber(value, back)) {
    orvel::fuzz::mismatch("a YAML number", std::to_string(value), yaml);
  }
  if (!std::isfinite(value)) return;
  const std::string json = detail::jsonNumber(value);
  back = 0;
  if (!detail::isJsonNumber(json) || detail::parseDecimal(json, back) != Parsed::Ok ||
      !orvel::fuzz::sameNumber(value, back)) {
    orvel::fuzz::mismatch("a JSON number", std::to_string(value), json);
  }
}

void parse(std::string_view text) {
  double d = 0;
  const Parsed asDouble = detail::parseYamlFloat(text, d);
  if (asDouble == Parsed::Ok) writeAndRead(d);
  float f = 0;
  if (detail::parseYamlFloat(text, f) == Parsed::Ok) writeAndRead(f);
  if (auto whole = detail::parseYamlInteger(text)) {
    // Every whole number is a float as well, of the same value as far as a double holds it.
    if (asDouble != Parsed::Ok || d != static_cast<double>(*whole)) {
      orvel::fuzz::mismatch("an integer read as a float", text, std::to_string(d));
    }
  }
  if (detail::isJsonNumber(text)) {
    if (detail::parseDecimal(text, d) == Parsed::Ok) writeAndRead(d);
    if (detail::parseDecimal(text, f) == Parsed::Ok) writeAndRead(f);
  }
  if (auto single = orvel::models::parseSingle(text)) writeAndRead(*single);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    parse(orvel::fuzz::asText(data + 1, size - 1));
    return 0;
  }
  if (size >= 1 + sizeof(double)) {
    double d = 0;
    std::memcpy(&d, data + 1, sizeof d);
    writeAndRead(d);
  }
  if (size >= 1 + sizeof(float)) {
    float f = 0;
    std::memcpy(&f, data + 1, sizeof f);
    writeAndRead(f);
  }
  return 0;
}
