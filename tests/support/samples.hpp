#pragma once
// Values that several test files build answers and fixtures from.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace orvel::testing {

// Secrets that a test puts where the tool reads them, then looks for where they must never
// appear: the enrolled machine's setup token, a vehicle's fleet token, setup's ACCESS_TOKEN and a
// robot password.
inline constexpr const char* kSetupToken = "SETUP-TOKEN-SECRET";
inline constexpr const char* kVehicleToken = "VEHICLE-TOKEN-SECRET";
inline constexpr const char* kAccessToken = "ACCESS-TOKEN-SECRET";
inline constexpr const char* kPassword = "robot-password-secret";

// An owner that is not the test's, for files whose ownership must be kept.
inline constexpr uid_t kNobody = 65534;

// A PGM map image of size bytes (at least its header), with every byte value in its data so that
// text handling of the image would show.
std::string imageBytes(size_t size);

// A map description that the map servers load, naming image and the origin [1, 2, 0].
std::string mapDescription(const std::string& image);

// s as a JSON string, quotes and escapes included, for answers built by hand.
std::string jsonText(const std::string& s);

}  // namespace orvel::testing
