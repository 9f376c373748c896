// The doctor's report lines and summary.

#include "doctor/report.hpp"

#include <gtest/gtest.h>

namespace orvel::doctor {
namespace {

Finding noop(Context&) { return Finding::ok(""); }

const Check kCheck{"clock", "clock", noop, {}, {}};

TEST(Report, OneLinePerCheckAndTheHintBelowWhatIsNotOk) {
  struct Case {
    Finding finding;
    std::string lines;
  };
  const Case cases[] = {
      {Finding::ok("agrees"), "[ ok ] clock        clock: agrees\n"},
      {Finding::warning("5 min behind", "turn on time synchronisation"),
       "[warn] clock        clock: 5 min behind\n       hint: turn on time synchronisation\n"},
      {Finding::failed("2 h behind", "set the clock"),
       "[FAIL] clock        clock: 2 h behind\n       hint: set the clock\n"},
      {Finding::skipped("service failed"), "[skip] clock        clock: service failed\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatFinding(kCheck, c.finding, 11, false), c.lines);
  }
}

TEST(Report, ColourMarksOnlyTheMark) {
  EXPECT_EQ(formatFinding(kCheck, Finding::failed("off", "fix"), 5, true),
            "\x1b[91m[FAIL]\x1b[0m clock  clock: off\n       hint: fix\n");
  EXPECT_EQ(formatFinding(kCheck, Finding::ok("fine"), 5, true),
            "\x1b[32m[ ok ]\x1b[0m clock  clock: fine\n");
}

TEST(Report, TextFromOutsideCannotSteerTheTerminal) {
  const std::string hostile =
      "ok\x1b]0;owned\x07 \r\n\xc2\x9b"
      "2J caf\xc3\xa9 \xff";
  const std::string line = formatFinding(kCheck, Finding::warning(hostile, hostile), 5, false);
  EXPECT_EQ(line,
            "[warn] clock  clock: ok\\x1b]0;owned\\x07 \\x0d\\x0a\\u009b2J caf\xc3\xa9 \\xff\n"
            "       hint: ok\\x1b]0;owned\\x07 \\x0d\\x0a\\u009b2J caf\xc3\xa9 \\xff\n");
}

TEST(Report, SummaryCountsEachOutcome) {
  const Finding findings[] = {
      Finding::ok(""),      Finding::ok(""),      Finding::warning("", ""), Finding::failed("", ""),
      Finding::skipped(""), Finding::skipped(""), Finding::skipped("")};
  EXPECT_EQ(summaryLine(findings), "2 ok, 1 warnings, 1 failed, 3 skipped");
  EXPECT_EQ(summaryLine({}), "0 ok, 0 warnings, 0 failed, 0 skipped");
}

}  // namespace
}  // namespace orvel::doctor
