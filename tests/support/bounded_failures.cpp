/*
 * Shortens long failure messages on their way to GoogleTest's console printer.
 * boundFailureMessages() swaps that printer for a BoundedPrinter that owns it and hands events on
 * to it. A long message goes through excerpt(), which first cuts long lines with shortLine() and
 * then, if the sum is still too large, drops whole lines from the middle. Other listeners still
 * receive the full message.
 */
#include "support/bounded_failures.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace orvel::testing {
namespace {

std::string leftOut(size_t bytes, const char* what) {
  return " [... " + std::to_string(bytes) + " " + what + " left out ...] ";
}

// A long line keeps its start and, smaller, its end: where two values differ is as often at the
// end (the last line of a program's output) as at the start.
std::string shortLine(std::string_view line, size_t lineBytes) {
  if (line.size() <= lineBytes) return std::string(line);
  // With lineBytes 400, a line of 1000 bytes keeps its first 300 and last 100, and the note says
  // 600 were left out. The note comes on top of lineBytes.
  const size_t tail = lineBytes / 4;
  const size_t head = lineBytes - tail;
  return std::string(line.substr(0, head)) + leftOut(line.size() - head - tail, "bytes") +
         std::string(line.substr(line.size() - tail));
}

// Passes every event on to GoogleTest's own printer, each failure with its message bounded.
class BoundedPrinter : public ::testing::TestEventListener {
 public:
  explicit BoundedPrinter(::testing::TestEventListener* printer) : printer_(printer) {}

  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    const std::string message = result.message();
    if (message.size() <= kFailureLineBytes) {
      printer_->OnTestPartResult(result);
      return;
    }
    const std::string bounded = excerpt(message);
    // The result is rebuilt with the same type, file and line, so the printer still shows where
    // the failure happened.
    printer_->OnTestPartResult(::testing::TestPartResult(result.type(), result.file_name(),
                                                         result.line_number(), bounded.c_str()));
  }

  // The wrapped printer is no longer registered with GoogleTest, so an event not forwarded here
  // would never reach it.
  void OnTestProgramStart(const ::testing::UnitTest& u) override {
    printer_->OnTestProgramStart(u);
  }
  void OnTestIterationStart(const ::testing::UnitTest& u, int i) override {
    printer_->OnTestIterationStart(u, i);
  }
  void OnEnvironmentsSetUpStart(const ::testing::UnitTest& u) override {
    printer_->OnEnvironmentsSetUpStart(u);
  }
  void OnEnvironmentsSetUpEnd(const ::testing::UnitTest& u) override {
    printer_->OnEnvironmentsSetUpEnd(u);
  }
  void OnTestSuiteStart(const ::testing::TestSuite& s) override { printer_->OnTestSuiteStart(s); }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
  // Forwarded besides OnTestSuiteStart, because a printer may override either one. Under the macro
  // GoogleTest drops this method, and override would not compile.
  void OnTestCaseStart(const ::testing::TestCase& c) override { printer_->OnTestCaseStart(c); }
#endif
  void OnTestStart(const ::testing::TestInfo& t) override { printer_->OnTestStart(t); }
  void OnTestDisabled(const ::testing::TestInfo& t) override { printer_->OnTestDisabled(t); }
  void OnTestEnd(const ::testing::TestInfo& t) override { printer_->OnTestEnd(t); }
  void OnTestSuiteEnd(const ::testing::TestSuite& s) override { printer_->OnTestSuiteEnd(s); }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
  void OnTestCaseEnd(const ::testing::TestCase& c) override { printer_->OnTestCaseEnd(c); }
#endif
  void OnEnvironmentsTearDownStart(const ::testing::UnitTest& u) override {
    printer_->OnEnvironmentsTearDownStart(u);
  }
  void OnEnvironmentsTearDownEnd(const ::testing::UnitTest& u) override {
    printer_->OnEnvironmentsTearDownEnd(u);
  }
  void OnTestIterationEnd(const ::testing::UnitTest& u, int i) override {
    printer_->OnTestIterationEnd(u, i);
  }
  void OnTestProgramEnd(const ::testing::UnitTest& u) override { printer_->OnTestProgramEnd(u); }

 private:
  std::unique_ptr<::testing::TestEventListener> printer_;
};

}  // namespace

std::string excerpt(std::string_view text, size_t lineBytes, size_t totalBytes) {
  std::vector<std::string> lines;
  size_t size = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // The newline stays with its line, so joining the lines gives the text back: "a\nbc" splits
    // into "a\n" and "bc".
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(shortLine(text.substr(start, end - start), lineBytes));
    size += lines.back().size();
    start = end;
  }
  // The size is taken after the lines were shortened, so one huge line alone need not cost any
  // whole lines.
  if (size <= totalBytes) {
    std::string out;
    for (const std::string& line : lines) out += line;
    return out;
  }
  // The first lines take three quarters of the room, the last ones the rest.
  std::string head, tail;
  size_t first = 0;
  // With totalBytes 1000 the head gets up to 750 bytes and the tail up to 250. Filling stops at
  // the first line that does not fit.
  while (first < lines.size() && head.size() + lines[first].size() <= totalBytes / 4 * 3) {
    head += lines[first++];
  }
  size_t last = lines.size();
  // Stopping at first keeps a line from appearing in both parts.
  while (last > first && tail.size() + lines[last - 1].size() <= totalBytes / 4) {
    tail = lines[--last] + tail;
  }
  // Head and tail together hold at most totalBytes, less than size, so at least one line is left
  // out here.
  return head + leftOut(last - first, "lines") + "\n" + tail;
}

// Release() hands over ownership and stops the printer from getting events directly, which would
// print them twice. A second call finds no default printer and changes nothing.
void boundFailureMessages() {
  ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
  ::testing::TestEventListener* printer =
      listeners.Release(listeners.default_result_printer());
  // Another printer (--gtest_output=json on standard output, say) is left alone.
  if (printer != nullptr) listeners.Append(new BoundedPrinter(printer));
}

}  // namespace orvel::testing
