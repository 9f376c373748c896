#pragma once
// A fleet record whose every secret is distinct and easy to find, and the checks that a text shows
// none of them: for the tests that secrets reach no console, log or error message.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "models/fleets.hpp"

namespace orvel::testing {

// The secrets of secretFleet(), a setup token and a robot password, each distinct enough to be
// found anywhere.
inline const std::vector<std::string> kSecrets = {
    "VEHICLE-TOKEN-7b1e", "VEHICLE-TOKEN-2c9d",  "INFLUX-TOKEN-55aa",
    "SETUP-TOKEN-0f0f",   "ROBOT-PASSWORD-3e3e",
};

// Two vehicles with tokens, influx details with a token, and variables.
models::Configuration secretFleet();

// Fails the test for every secret of kSecrets that text shows; what names the text.
void expectNoSecret(const std::string& text, const std::string& what);

// How many times part stands in text, overlapping ones counted.
size_t occurrences(std::string_view text, std::string_view part);

}  // namespace orvel::testing
