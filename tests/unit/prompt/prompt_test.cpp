#include "prompt/prompt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "prompt/line_reader.hpp"
#include "support/process.hpp"

namespace orvel::prompt {
namespace {

using testing::PipedRun;
using testing::runWithInput;

// Everything PrintColoredText writes to standard output, taken from a file that stands in for
// descriptor 1 during the call.
std::string captureColoredText(const std::string& text, bool bold, const std::string& color) {
  orvel::testing::TempDir dir;
  std::string path = dir / "stdout";
  std::FILE* file = std::fopen(path.c_str(), "w");
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(file), STDOUT_FILENO);
  PrintColoredText(text, bold, color);
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::fclose(file);
  return orvel::testing::readText(path);
}

TEST(PrintColoredText, WritesTheEscapeSequencesExactly) {
  struct Case {
    std::string text;
    bool bold;
    std::string color;
    std::string want;
  };
  const Case cases[] = {
      {"Hello", false, "yellow", "\n\x1b[;93mHello\x1b[0m"},
      {"Hello", true, "green", "\n\x1b[1;32mHello\x1b[0m"},
      {"Stop", false, "red", "\n\x1b[;91mStop\x1b[0m"},
      {"Address: \n", true, "cyan", "\n\x1b[1;96mAddress: \n\x1b[0m"},
      {"W", false, "white", "\n\x1b[;97mW\x1b[0m"},
      // Names are matched exactly; anything else is white.
      {"Hello", false, "Green", "\n\x1b[;97mHello\x1b[0m"},
      {"Hello", true, "blue", "\n\x1b[1;97mHello\x1b[0m"},
      {"Hello", false, "", "\n\x1b[;97mHello\x1b[0m"},
      {"Hello", false, " red", "\n\x1b[;97mHello\x1b[0m"},
      {"", false, "cyan", "\n\x1b[;96m\x1b[0m"},
      {"100% %s {}", false, "red", "\n\x1b[;91m100% %s {}\x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.color) + " bold=" + (c.bold ? "1" : "0"));
    EXPECT_EQ(captureColoredText(c.text, c.bold, c.color), c.want);
  }
}

// Every line a reader hands out for `input`, read from a file so that read(2) returns full
// chunks and line ends fall where the case puts them relative to the chunk boundaries.
std::vector<std::string> readAllLines(const std::string& input) {
  orvel::testing::TempDir dir;
  orvel::testing::writeText(dir / "input", input);
  int fd = ::open((dir / "input").c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open input");
  LineReader reader(fd);
  std::vector<std::string> lines;
  for (std::string line = reader.readLine(); !line.empty(); line = reader.readLine()) {
    lines.push_back(line);
  }
  ::close(fd);
  return lines;
}

TEST(LineReader, HandsOutOneLineAtATime) {
  const std::string chunk(LineReader::kChunkSize, 'x');
  const std::string beforeBoundary(LineReader::kChunkSize - 1, 'y');
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing", "", {}},
      {"lines keep their ends", "a\nb\r\n\n", {"a\n", "b\r\n", "\n"}},
      {"last line without an end", "a\nlast", {"a\n", "last"}},
      {"line longer than a chunk", chunk + chunk + "z\nnext\n", {chunk + chunk + "z\n", "next\n"}},
      {"line end is the last byte of a chunk",
       beforeBoundary + "\nnext\n",
       {beforeBoundary + "\n", "next\n"}},
      {"line end is the first byte of a chunk", chunk + "\nnext", {chunk + "\n", "next"}},
      {"several lines within one chunk and beyond it",
       "1\n2\n" + chunk + "\n3",
       {"1\n", "2\n", chunk + "\n", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAllLines(c.input), c.want);
  }
}

TEST(LineReader, GivesEmptyLinesOnceInputHasEnded) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  testing::writeAll(fds[1], "only\n");
  ::close(fds[1]);
  LineReader reader(fds[0]);
  EXPECT_EQ(reader.readLine(), "only\n");
  EXPECT_EQ(reader.readLine(), "");
  EXPECT_EQ(reader.readLine(), "");
  ::close(fds[0]);
}

TEST(LineReader, GivesWhatWasReadWhenReadingFails) {
  // A descriptor opened for writing only makes the first read(2) fail.
  orvel::testing::TempDir dir;
  int fd = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  LineReader reader(fd);
  EXPECT_EQ(reader.readLine(), "");
  ::close(fd);

  // A non-blocking pipe whose writer stays open hands out what it holds, then fails with EAGAIN:
  // the bytes of an unfinished line read before the failure are not lost.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  testing::writeAll(fds[1], "whole\npart");
  LineReader partial(fds[0]);
  EXPECT_EQ(partial.readLine(), "whole\n");
  EXPECT_EQ(partial.readLine(), "part");
  EXPECT_EQ(partial.readLine(), "");
  // More input after the failure is read as usual.
  testing::writeAll(fds[1], "later\n");
  EXPECT_EQ(partial.readLine(), "later\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

const std::string kQuestion = "Robot address: \n";
const std::string kShownQuestion = "\n\x1b[1;96mRobot address: \n\x1b[0m";

TEST(Prompts, ReturnTheTrimmedLineAndNeverPrintIt) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"blanks and CR LF around an address", "  10.0.0.5 \r\n", "10.0.0.5"},
      {"inner white space stays", "\tmy  robot\t\n", "my  robot"},
      {"Unicode white space", "\u00a0\u3000pw\u2003\n", "pw"},
      {"empty line", "\n", ""},
      {"end of input before any character", "", ""},
      {"last line without a line end", "  last ", "last"},
      {"only the first line", "first\nsecond\n", "first"},
  };
  using Prompt = std::string (*)(const std::string&, bool, const std::string&);
  const std::pair<const char*, Prompt> prompts[] = {{"input", PromptUserForInput},
                                                    {"secret", PromptUserForSecret}};
  for (const auto& [promptName, prompt] : prompts) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(promptName) + ": " + c.name);
      PipedRun run = runWithInput(c.input, [&] { return prompt(kQuestion, true, "cyan"); });
      ASSERT_TRUE(run.status && WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0)
          << testing::describeStatus(run.status);
      EXPECT_EQ(run.answer, c.want);
      // Standard input is no terminal here, so not even the secret prompt adds a line end.
      EXPECT_EQ(run.out, kShownQuestion);
    }
  }
}

TEST(Prompts, AnswersPipedAtOnceReachSuccessivePrompts) {
  const std::string longAnswer(3 * LineReader::kChunkSize, 'a');
  PipedRun run = runWithInput(" 10.0.0.7\nadmin\r\n" + longAnswer + "\ns3cret\n", [] {
    std::string answers = PromptUserForInput("Address: ", true, "cyan");
    answers += "|" + PromptUserForInput("User: ", true, "cyan");
    answers += "|" + PromptUserForInput("Long: ", true, "cyan");
    answers += "|" + PromptUserForSecret("Password: ", true, "cyan");
    answers += "|" + PromptUserForInput("After the end: ", false, "red");
    return answers;
  });
  ASSERT_TRUE(run.status && WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0)
      << testing::describeStatus(run.status);
  EXPECT_EQ(run.answer, "10.0.0.7|admin|" + longAnswer + "|s3cret|");
  EXPECT_EQ(run.out,
            "\n\x1b[1;96mAddress: \x1b[0m\n\x1b[1;96mUser: \x1b[0m\n\x1b[1;96mLong: \x1b[0m"
            "\n\x1b[1;96mPassword: \x1b[0m\n\x1b[;91mAfter the end: \x1b[0m");
}

}  // namespace
}  // namespace orvel::prompt
