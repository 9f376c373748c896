#pragma once
// Progress of long transfers: one line on standard error, rewritten in place at most ten times a
// second, drawn only for someone watching: standard error is a terminal and TERM is set and not
// "dumb". Pipes, logs and CI get nothing from it, and standard output never does.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::base {

using ProgressClock = std::chrono::steady_clock;

// Whether this process draws progress lines.
bool progressWanted();

// The columns of the terminal on fd (TIOCGWINSZ); 80 when it does not say.
int terminalWidth(int fd);

std::string formatBytes(uint64_t bytes);                // "512 B", "1.5 KiB", "12.0 MiB"
std::string formatRate(double bytesPerSecond);          // "1.5 KiB/s"
std::string formatDuration(std::chrono::seconds time);  // "0:07", "12:34", "1:02:03"

// A field of a progress line; when the line is too wide, fields of lower priority go first.
struct ProgressField {
  std::string text;
  int priority = 0;
};

// The label and the fields joined by two spaces, fitted into width columns so that the terminal
// never wraps it: the label is shortened first (down to a few characters), then fields are
// dropped, lowest priority first; the order of those kept stays. Control characters in the label
// are shown escaped, as all outside text on a terminal.
std::string fitLine(std::string_view label, const std::vector<ProgressField>& fields, int width);

// What a byte transfer's line shows.
struct TransferFigures {
  uint64_t done = 0;
  uint64_t total = 0;  // 0: unknown
  double rate = 0;     // bytes per second; 0: not known yet
  bool finished = false;
  std::chrono::seconds elapsed{0};  // shown once finished
};

// "label  1.2 MiB / 4.0 MiB  30%  512.0 KiB/s  ETA 0:05", fitted into width.
std::string transferLine(std::string_view label, const TransferFigures& figures, int width);

// Bytes per second over the last few seconds.
class RateMeter {
 public:
  void add(ProgressClock::time_point when, uint64_t bytes);
  double rate() const;

 private:
  std::deque<std::pair<ProgressClock::time_point, uint64_t>> samples_;
};

// The line on the terminal. Inactive (every call does nothing) unless progress is wanted.
class ProgressLine {
 public:
  ProgressLine();
  ProgressLine(int fd, bool active);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool active() const { return active_; }
  // A tenth of a second has passed since the last draw, or nothing has been drawn yet.
  bool due(ProgressClock::time_point now) const;
  int width() const;
  // Rewrites the line with text.
  void draw(std::string_view text, ProgressClock::time_point now);
  // Rewrites the line with text and ends it; a later draw starts a new line.
  void end(std::string_view text);
  // Erases an open line, so that what comes next starts at the left margin.
  void clear();

 private:
  void write(std::string_view bytes) const;

  int fd_;
  bool active_;
  bool open_ = false;
  std::optional<ProgressClock::time_point> last_;
};

// The progress of one byte transfer (a file going up or coming down).
class TransferProgress {
 public:
  // total 0: not known (yet).
  TransferProgress(std::string label, uint64_t total);
  // Clears a line that was neither finished nor failed.
  ~TransferProgress();
  TransferProgress(const TransferProgress&) = delete;
  TransferProgress& operator=(const TransferProgress&) = delete;

  bool active() const { return line_.active(); }
  void update(uint64_t done, uint64_t total);
  // Draws the final figures and ends the line.
  void finish();
  // Erases the line.
  void fail();

 private:
  ProgressLine line_;
  std::string label_;
  uint64_t done_ = 0;
  uint64_t total_ = 0;
  ProgressClock::time_point start_;
  RateMeter rate_;
  bool ended_ = false;
};

}  // namespace orvel::base
