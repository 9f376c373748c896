#include "support/samples.hpp"

#include <nlohmann/json.hpp>

namespace orvel::testing {

std::string imageBytes(size_t size) {
  std::string bytes = "P5\n4 4\n255\n";
  for (size_t i = 0; bytes.size() < size; ++i) bytes += static_cast<char>((i * 31 + 7) % 256);
  return bytes;
}

std::string jsonText(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace orvel::testing
