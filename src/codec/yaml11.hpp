#pragma once
// What a YAML 1.1 reader (PyYAML, as the robot agents use) makes of a plain scalar: null,
// booleans in all their spellings, integers and floats of every base and form, timestamps. A text
// that would read back as one of those must be quoted.

#include <string_view>

namespace orvel::codec::detail {

// Whether a reader would take the plain form of s for something other than this text.
bool resolvesToNonText(std::string_view s);

}  // namespace orvel::codec::detail
