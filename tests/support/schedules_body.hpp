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

// Reads the answer body and the schedule file written from it (format "json": YAML, "smach":
// JSON) with Python's own readers, apart from the tool's code, and fails the test with the
// differences when the file does not hold what the answer said, value by value.
void expectWrittenAsTheAnswerReads(const std::string& format, const std::string& body,
                                   const std::string& written);

// Beginnings of answers on which the conversion gives up, whatever follows, and the command's
// message for each.
struct FailingStart {
  const char* name;
  std::string start;
  std::string message;
};
std::vector<FailingStart> failingStarts();

}  // namespace orvel::testing
