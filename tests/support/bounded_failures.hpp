#pragma once
// Failure messages of a bounded size. An assertion on a program's output or a file prints both
// values whole, and a failing comparison of tens of mebibytes (an answer body that a slow run cut
// short, a whole image) buried the test log under lines of that size.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::testing {

inline constexpr size_t kFailureLineBytes = 2048;
inline constexpr size_t kFailureMessageBytes = 64 * 1024;

// text with each line longer than lineBytes cut to its start and its end, and, when the result is
// still longer than totalBytes, only its first and last lines kept; every cut says how much it
// left out.
std::string excerpt(std::string_view text, size_t lineBytes = kFailureLineBytes,
                    size_t totalBytes = kFailureMessageBytes);

// Makes GoogleTest print every failure message as an excerpt. Called once, after
// InitGoogleTest, by the tests' main().
void boundFailureMessages();

}  // namespace orvel::testing
