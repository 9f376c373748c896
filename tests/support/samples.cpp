/*
 * Builds small fixtures in memory: a PGM image, a map description and a quoted JSON string.
 */
#include "support/samples.hpp"

#include <nlohmann/json.hpp>

namespace orvel::testing {

std::string imageBytes(size_t size) {
  std::string bytes = "P5\n4 4\n255\n";
  // 31 is odd, so all 256 values come before any repeats: 7, 38, 69 and so on.
  for (size_t i = 0; bytes.size() < size; ++i) bytes += static_cast<char>((i * 31 + 7) % 256);
  return bytes;
}

std::string mapDescription(const std::string& image) {
  return "image: " + image +
         "\nresolution: 0.05\norigin: [1, 2, 0]\nnegate: 0\noccupied_thresh: 0.65\n"
         "free_thresh: 0.196\n";
}

std::string jsonText(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace orvel::testing
