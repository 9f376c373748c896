#pragma once
// Large schedules answers made up for tests, the same bytes for the same arguments: every member
// kind with texts that need quoting, escapes and invalid UTF-8, numbers of every form, nulls,
// absent, unknown and repeated keys, keys in other letter cases, and white space of every kind.
// Every value has the kind its field expects, so that the whole answer converts.

#include <cstddef>
#include <string>
#include <vector>

namespace orvel::testing {

// A JSON list of count schedule records ("json" format).
std::string generatedSchedules(size_t count, unsigned seed);

// A JSON list of count flat records ("smach" format).
std::string generatedSmachSchedules(size_t count, unsigned seed);

// The conversion as pull-schedules made it before it converted while reading: the whole body
// decoded into the list of records ("json": written as YAML, "smach": as JSON), then the whole
// list written. A body that does not decode fails the test.
std::string wholeBodyConversion(const std::string& format, const std::string& body);

// Beginnings of answers on which the conversion gives up, whatever follows, and the command's
// message for each.
struct FailingStart {
  const char* name;
  std::string start;
  std::string message;
};
std::vector<FailingStart> failingStarts();

}  // namespace orvel::testing
