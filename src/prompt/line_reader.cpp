/*
 * Cuts the bytes of a descriptor into lines; what was read beyond a line end waits in pending_ for
 * the next call.
 */
#include "prompt/line_reader.hpp"

#include <unistd.h>

#include <cerrno>

namespace orvel::prompt {

// Only a wait function can make the other overload return nothing, so there is a value to take.
std::string LineReader::readLine() { return *readLine(nullptr); }

std::optional<std::string> LineReader::readLine(const std::function<bool(int fd)>& waitForInput) {
  size_t scanned = 0;
  for (;;) {
    size_t end = pending_.find('\n', scanned);
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end + 1);
      pending_.erase(0, end + 1);
      return line;
    }
    // What has been searched holds no line end; the next search starts behind it.
    scanned = pending_.size();
    if (waitForInput && !waitForInput(fd_)) return std::nullopt;
    char chunk[kChunkSize];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending_.append(chunk, static_cast<size_t>(n));
  }
  // A terminal may deliver more after an end-of-file key, so nothing is remembered about it.
  std::string line;
  // Hands out the unfinished last line and leaves pending_ empty, so it is not returned twice.
  line.swap(pending_);
  return line;
}

LineReader& standardInput() {
  static LineReader reader(STDIN_FILENO);
  return reader;
}

}  // namespace orvel::prompt
