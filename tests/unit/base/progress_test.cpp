// The progress printer: the texts it composes, how they fit a terminal, and the bytes it writes.

#include "base/progress.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace orvel::base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ProgressText, Amounts) {
  const std::pair<uint64_t, std::string> bytes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {uint64_t{4} << 20, "4.0 MiB"},
      {(uint64_t{5} << 30) + (uint64_t{512} << 20), "5.5 GiB"},
      {uint64_t{3} << 40, "3.0 TiB"},
      {uint64_t{2048} << 40, "2048.0 TiB"},
  };
  for (const auto& [value, text] : bytes) EXPECT_EQ(formatBytes(value), text) << value;
  EXPECT_EQ(formatRate(0), "0 B/s");
  EXPECT_EQ(formatRate(-5), "0 B/s");
  EXPECT_EQ(formatRate(2048), "2.0 KiB/s");
  EXPECT_EQ(formatRate(1.5 * 1024 * 1024), "1.5 MiB/s");
  const std::pair<long, std::string> durations[] = {
      {0, "0:00"}, {7, "0:07"}, {60, "1:00"}, {754, "12:34"}, {3599, "59:59"}, {3723, "1:02:03"}};
  for (const auto& [seconds, text] : durations) {
    EXPECT_EQ(formatDuration(std::chrono::seconds(seconds)), text) << seconds;
  }
}

TEST(ProgressText, LinesFitTheWidth) {
  const std::vector<ProgressField> fields = {
      {"1.2 MiB / 4.0 MiB", 2}, {" 30%", 3}, {"512.0 KiB/s", 1}, {"ETA 0:06", 0}};
  struct Case {
    std::string label;
    int width;
    std::string expected;
  };
  const std::string full = "floor-1.pgm  1.2 MiB / 4.0 MiB   30%  512.0 KiB/s  ETA 0:06";
  const Case cases[] = {
      {"floor-1.pgm", 80, full},
      // 59 columns; the last one of the terminal stays free.
      {"floor-1.pgm", 60, full},
      {"floor-1.pgm", 59, "floor-1...  1.2 MiB / 4.0 MiB   30%  512.0 KiB/s  ETA 0:06"},
      // The label keeps a few characters; then the time left goes, then the rate, the amounts.
      {"floor-1.pgm", 56, "floor-1.pgm  1.2 MiB / 4.0 MiB   30%  512.0 KiB/s"},
      {"a-long-map-name.pgm", 52, "a-long-map...  1.2 MiB / 4.0 MiB   30%  512.0 KiB/s"},
      {"a-long-map-name.pgm", 40, "a-long-map-...  1.2 MiB / 4.0 MiB   30%"},
      {"a-long-map-name.pgm", 30, "a-long-map-name.pgm   30%"},
      {"a-long-map-name.pgm", 20, "a-long-map...   30%"},
      {"a-long-map-name.pgm", 12, "a-long-m..."},
      {"a-long-map-name.pgm", 3, "a-"},
      {"a-long-map-name.pgm", 0, "a"},
      // Characters take columns, not bytes: 69 characters in 23 + 48 bytes.
      {"planta-baja-ñandú.pgm", 70,
       "planta-baja-ñandú.pgm  1.2 MiB / 4.0 MiB   30%  512.0 KiB/s  ETA 0:06"},
      // Control characters cannot break the line or steer the terminal: C0, line feeds and
      // tabs included, and the C1 controls CSI and OSC that a UTF-8 name can carry.
      {"evil\r\x1b[2Jname", 80,
       "evil\\x0d\\x1b[2Jname  1.2 MiB / 4.0 MiB   30%  512.0 KiB/s  ETA 0:06"},
      {"a\nb\tc", 80, "a\\x0ab\\x09c  1.2 MiB / 4.0 MiB   30%  512.0 KiB/s  ETA 0:06"},
      {"red\u009b31m\u009d0;x\a.pgm", 80,
       "red\\u009b31m\\u009d0;x\\x07.pgm  1.2 MiB / 4.0 MiB   30%  512.0 KiB/s  ETA 0:06"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fitLine(c.label, fields, c.width), c.expected) << c.label << " in " << c.width;
  }
  EXPECT_EQ(fitLine("", fields, 30), "1.2 MiB / 4.0 MiB   30%");
}

TEST(ProgressText, TransferFigures) {
  struct Case {
    std::string name;
    TransferFigures figures;
    std::string expected;
  };
  const Case cases[] = {
      {"under way",
       {.done = 1258292, .total = 4194304, .rate = 524288},
       "map.pgm  1.2 MiB / 4.0 MiB   30%  512.0 KiB/s  ETA 0:06"},
      {"no rate yet", {.done = 0, .total = 4194304}, "map.pgm  0 B / 4.0 MiB    0%"},
      {"length unknown", {.done = 2048, .rate = 1024}, "map.pgm  2.0 KiB  1.0 KiB/s"},
      {"a percent short stays short",
       {.done = 4194303, .total = 4194304, .rate = 1048576},
       "map.pgm  4.0 MiB / 4.0 MiB   99%  1.0 MiB/s  ETA 0:01"},
      {"finished",
       {.done = 4194304,
        .total = 4194304,
        .rate = 1048576,
        .finished = true,
        .elapsed = std::chrono::seconds(4)},
       "map.pgm  4.0 MiB / 4.0 MiB  100%  1.0 MiB/s  in 0:04"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(transferLine("map.pgm", c.figures, 80), c.expected) << c.name;
}

TEST(ProgressRate, OverTheLastFewSeconds) {
  const ProgressClock::time_point start{};
  RateMeter meter;
  EXPECT_EQ(meter.rate(), 0);
  meter.add(start, 0);
  EXPECT_EQ(meter.rate(), 0);
  meter.add(start + 1s, 1000);
  EXPECT_DOUBLE_EQ(meter.rate(), 1000);
  meter.add(start + 2s, 2000);
  for (auto second : {3s, 4s, 5s}) meter.add(start + second, 2000);  // stalled
  meter.add(start + 6s, 6000);
  // The last three seconds: 4000 bytes, where the whole run averaged 1000 a second.
  EXPECT_DOUBLE_EQ(meter.rate(), 4000.0 / 3);
}

// The bytes written to the terminal, read back from a pipe.
class LineOutput : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(fds_, O_NONBLOCK), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string written() {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
    return out;
  }
  int fds_[2];
};

TEST_F(LineOutput, DrawEndAndClear) {
  const ProgressClock::time_point start = ProgressClock::now();
  {
    ProgressLine line(fds_[1], true);
    EXPECT_TRUE(line.due(start));
    line.draw("a 10%", start);
    EXPECT_FALSE(line.due(start + 99ms));
    EXPECT_TRUE(line.due(start + 100ms));
    line.draw("a 20%", start + 100ms);
    line.end("a 100%");
    line.clear();  // nothing open any more
    line.draw("b 5%", start + 300ms);
    line.clear();
    line.clear();
    line.draw("c 1%", start + 400ms);
  }  // an open line is cleared when the printer goes
  EXPECT_EQ(written(),
            "\ra 10%\x1b[K\ra 20%\x1b[K\ra 100%\x1b[K\n\rb 5%\x1b[K\r\x1b[K\rc 1%\x1b[K\r\x1b[K");
}

TEST_F(LineOutput, AnInactiveLineWritesNothing) {
  {
    ProgressLine line(fds_[1], false);
    line.draw("a", ProgressClock::now());
    line.end("b");
    line.clear();
  }
  EXPECT_EQ(written(), "");
}

}  // namespace
}  // namespace orvel::base
