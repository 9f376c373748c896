#pragma once
// Line reading for the console prompts. One reader serves every prompt of a run, so answers that
// arrive together (several lines piped at once) are kept for the prompts that follow instead of
// being lost inside the buffer of the prompt that happened to read them.

#include <functional>
#include <optional>
#include <string>

namespace orvel::prompt {

class LineReader {
 public:
  static constexpr size_t kChunkSize = 4096;

  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, line end included when there was one; at end of input or on a read error, what
  // was read until then (possibly nothing).
  std::string readLine();

  // As readLine, but waitForInput is asked before every read of the descriptor (and again after a
  // read that a signal interrupted); when it answers false the reader gives up and returns nothing,
  // keeping what it has read for the next call.
  std::optional<std::string> readLine(const std::function<bool(int fd)>& waitForInput);

 private:
  int fd_;
  std::string pending_;  // read from the descriptor but not yet handed out
};

// The process-wide reader over standard input.
LineReader& standardInput();

}  // namespace orvel::prompt
