#include "base/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/text.hpp"

namespace orvel::base {
namespace {

constexpr int kDefaultWidth = 80;
constexpr int kShortestLabel = 8;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr auto kRateSpan = std::chrono::seconds(3);
constexpr const char* kSeparator = "  ";
constexpr const char* kEllipsis = "...";

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Columns on the terminal, one per character.
size_t columns(std::string_view text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !isContinuationByte(c); }));
}

// The first count characters of text.
std::string_view leadingColumns(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (isContinuationByte(text[i])) continue;
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

std::string shorten(std::string_view text, size_t room) {
  if (columns(text) <= room) return std::string(text);
  const size_t dots = std::char_traits<char>::length(kEllipsis);
  if (room <= dots) return std::string(leadingColumns(text, room));
  return std::string(leadingColumns(text, room - dots)) + kEllipsis;
}

std::string join(std::string_view label, const std::vector<const ProgressField*>& fields) {
  std::string out(label);
  for (const ProgressField* field : fields) {
    if (!out.empty()) out += kSeparator;
    out += field->text;
  }
  return out;
}

std::string formatScaled(double value, const char* suffix) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (value < 1024) {
    return std::to_string(static_cast<uint64_t>(value)) + " B" + suffix;
  }
  size_t unit = 0;
  value /= 1024;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%.1f %s%s", value, kUnits[unit], suffix);
  return text;
}

}  // namespace

bool progressWanted() {
  if (::isatty(STDERR_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

int terminalWidth(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kDefaultWidth;
  return size.ws_col;
}

std::string formatBytes(uint64_t bytes) { return formatScaled(static_cast<double>(bytes), ""); }

std::string formatRate(double bytesPerSecond) {
  return formatScaled(std::max(bytesPerSecond, 0.0), "/s");
}

std::string formatDuration(std::chrono::seconds time) {
  const long long total = std::max<long long>(time.count(), 0);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                  total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  }
  return text;
}

std::string fitLine(std::string_view label, const std::vector<ProgressField>& fields, int width) {
  // A line break or an escape sequence in a label would break the line it is drawn on.
  const std::string name = escapeForTerminal(label, TerminalLines::One);
  // The last column stays free: a line that fills it would wrap on some terminals.
  const size_t room = static_cast<size_t>(std::max(width - 1, 1));
  std::vector<const ProgressField*> kept;
  for (const ProgressField& field : fields) kept.push_back(&field);
  while (true) {
    const std::string tail = join("", kept);
    const size_t tailColumns = columns(tail) + (kept.empty() ? 0 : columns(kSeparator));
    if (columns(name) + tailColumns <= room) return join(name, kept);
    if (kept.empty()) return shorten(name, room);
    if (!name.empty() && room > tailColumns &&
        room - tailColumns >= static_cast<size_t>(kShortestLabel)) {
      return join(shorten(name, room - tailColumns), kept);
    }
    // The lowest priority goes first; of equals, the one furthest right.
    auto lowest = kept.begin();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if ((*it)->priority <= (*lowest)->priority) lowest = it;
    }
    kept.erase(lowest);
  }
}

std::string transferLine(std::string_view label, const TransferFigures& figures, int width) {
  std::vector<ProgressField> fields;
  if (figures.total > 0) {
    fields.push_back({formatBytes(figures.done) + " / " + formatBytes(figures.total), 2});
    const uint64_t percent = std::min<uint64_t>(figures.done, figures.total) * 100 / figures.total;
    char text[16];
    std::snprintf(text, sizeof text, "%3u%%", static_cast<unsigned>(percent));
    fields.push_back({text, 3});
  } else {
    fields.push_back({formatBytes(figures.done), 2});
  }
  if (figures.rate > 0) fields.push_back({formatRate(figures.rate), 1});
  if (figures.finished) {
    fields.push_back({"in " + formatDuration(figures.elapsed), 0});
  } else if (figures.total > figures.done && figures.rate > 0) {
    const double left = static_cast<double>(figures.total - figures.done) / figures.rate;
    fields.push_back(
        {"ETA " + formatDuration(std::chrono::seconds(static_cast<long long>(std::ceil(left)))),
         0});
  }
  return fitLine(label, fields, width);
}

void RateMeter::add(ProgressClock::time_point when, uint64_t bytes) {
  samples_.emplace_back(when, bytes);
  while (samples_.size() > 2 && when - samples_[1].first >= kRateSpan) samples_.pop_front();
}

double RateMeter::rate() const {
  if (samples_.size() < 2) return 0;
  const auto& [firstTime, firstBytes] = samples_.front();
  const auto& [lastTime, lastBytes] = samples_.back();
  const double seconds = std::chrono::duration<double>(lastTime - firstTime).count();
  if (seconds <= 0 || lastBytes < firstBytes) return 0;
  return static_cast<double>(lastBytes - firstBytes) / seconds;
}

ProgressLine::ProgressLine() : ProgressLine(STDERR_FILENO, progressWanted()) {}

ProgressLine::ProgressLine(int fd, bool active) : fd_(fd), active_(active) {}

ProgressLine::~ProgressLine() { clear(); }

bool ProgressLine::due(ProgressClock::time_point now) const {
  return !last_ || now - *last_ >= kRedrawInterval;
}

int ProgressLine::width() const { return terminalWidth(fd_); }

void ProgressLine::draw(std::string_view text, ProgressClock::time_point now) {
  if (!active_) return;
  // Back to the left margin, the new text, and whatever the old one left beyond it erased.
  write("\r" + std::string(text) + "\x1b[K");
  open_ = true;
  last_ = now;
}

void ProgressLine::end(std::string_view text) {
  if (!active_) return;
  write("\r" + std::string(text) + "\x1b[K\n");
  open_ = false;
  last_ = ProgressClock::now();
}

void ProgressLine::clear() {
  if (!active_ || !open_) return;
  write("\r\x1b[K");
  open_ = false;
}

void ProgressLine::write(std::string_view bytes) const {
  // Whatever standard error's buffer holds belongs before the line.
  std::fflush(stderr);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal that went away takes no progress
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

TransferProgress::TransferProgress(std::string label, uint64_t total)
    : label_(std::move(label)), total_(total), start_(ProgressClock::now()) {}

TransferProgress::~TransferProgress() {
  if (!ended_) fail();
}

void TransferProgress::update(uint64_t done, uint64_t total) {
  if (!line_.active() || ended_) return;
  done_ = done;
  if (total > 0) total_ = total;
  const auto now = ProgressClock::now();
  if (!line_.due(now)) return;
  rate_.add(now, done);
  line_.draw(
      transferLine(label_, {.done = done_, .total = total_, .rate = rate_.rate()}, line_.width()),
      now);
}

void TransferProgress::finish() {
  if (ended_) return;
  ended_ = true;
  if (!line_.active()) return;
  // The transfer is complete: whatever the last report said, all of it moved.
  const uint64_t total = std::max(total_, done_);
  const auto elapsed = ProgressClock::now() - start_;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const TransferFigures figures{
      .done = total,
      .total = total,
      .rate = seconds > 0 ? static_cast<double>(total) / seconds : 0,
      .finished = true,
      .elapsed = std::chrono::duration_cast<std::chrono::seconds>(elapsed)};
  line_.end(transferLine(label_, figures, line_.width()));
}

void TransferProgress::fail() {
  ended_ = true;
  line_.clear();
}

}  // namespace orvel::base
