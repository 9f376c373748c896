// The conversion of pull-schedules: the answer fed in pieces as a transfer delivers it, decoded
// on a thread of its own into the temporary file, and the file put in place.

#include "taskpull/conversion.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/worker.hpp"
#include "codec/json_stream.hpp"
#include "codec/value.hpp"
#include "support/file_size_limit.hpp"
#include "support/process.hpp"
#include "support/schedules_body.hpp"
#include "support/tree.hpp"
#include "taskpull/pipe.hpp"

namespace orvel::taskpull {
namespace {

using orvel::testing::expectWrittenAsTheAnswerReads;
using orvel::testing::generatedSchedules;
using orvel::testing::generatedSmachSchedules;
using orvel::testing::listDir;
using orvel::testing::readText;
using orvel::testing::TempDir;
using orvel::testing::withFileSizeLimit;
using orvel::testing::writeText;

// Feeds the body in pieces of 1 to maxPiece bytes, as a transfer hands them over, and finishes;
// a refused piece stops the transfer, and the conversion's failure is the result, as in the
// command.
Status convertInPieces(Conversion& conversion, std::string_view body, size_t maxPiece,
                       unsigned seed) {
  std::mt19937 rng(seed);
  while (!body.empty()) {
    const size_t size = std::min<size_t>(1 + rng() % maxPiece, body.size());
    if (auto fed = conversion.feed(body.substr(0, size)); !fed) {
      EXPECT_TRUE(conversion.gaveUp()) << fed.error().message();
      break;
    }
    body.remove_prefix(size);
  }
  return conversion.finish();
}

// Where two texts first differ, so that a failure does not print megabytes.
void expectSameBytes(const std::string& got, const std::string& want) {
  EXPECT_EQ(got.size(), want.size());
  const auto differ = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (differ.first != got.end() || differ.second != want.end()) {
    const size_t at = static_cast<size_t>(differ.first - got.begin());
    ADD_FAILURE() << "first difference at byte " << at << ": got \""
                  << got.substr(at > 40 ? at - 40 : 0, 80) << "\", want \""
                  << want.substr(at > 40 ? at - 40 : 0, 80) << "\"";
  }
}

// The file holds what the answer says, as Python reads both; and pieces of any size give the bytes
// that the answer in one piece gives, however the text, numbers and escapes are cut.
TEST(ScheduleConversion, LargeBodyInPiecesOfAnySizeReadsAsTheAnswer) {
  struct Case {
    std::string format;
    std::string body;
  };
  const Case cases[] = {
      {"json", generatedSchedules(4000, 7)},
      {"smach", generatedSmachSchedules(4000, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // Several times what the hand-over between the threads holds at once.
    ASSERT_GT(c.body.size(), 2 * BodyPipe::kBlocks * BodyPipe::kBlockSize);
    TempDir whole;
    {
      Conversion conversion(c.format, whole / "tasks");
      const Status converted = convertInPieces(conversion, c.body, c.body.size(), 11);
      ASSERT_TRUE(converted.ok()) << converted.error().message();
    }
    expectWrittenAsTheAnswerReads(c.format, c.body, whole / "tasks");
    const std::string want = readText(whole / "tasks");
    for (size_t maxPiece : {size_t{7}, size_t{1500}, size_t{300000}}) {
      SCOPED_TRACE("pieces of up to " + std::to_string(maxPiece) + " bytes");
      TempDir dir;
      const std::string path = dir / "tasks";
      Conversion conversion(c.format, path);
      const Status converted = convertInPieces(conversion, c.body, maxPiece, 11);
      ASSERT_TRUE(converted.ok()) << converted.error().message();
      expectSameBytes(readText(path), want);
      EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"tasks"});
    }
  }
}

// Should the system give no thread, the conversion runs without it and writes the same bytes:
// without the writing thread the records are written where they are read, and without the
// reading thread the body is kept and converted at the end.
TEST(ScheduleConversion, WithoutThreadsTheSameBytesAreWritten) {
  struct Restore {
    ~Restore() { base::testing::failThreadStartsAfter(-1); }
  } restore;
  for (const std::string format : {"json", "smach"}) {
    const std::string body =
        format == "json" ? generatedSchedules(1500, 4) : generatedSmachSchedules(1500, 4);
    TempDir threaded;
    {
      Conversion conversion(format, threaded / "tasks");
      ASSERT_TRUE(convertInPieces(conversion, body, 20000, 5).ok());
    }
    const std::string want = readText(threaded / "tasks");
    for (int starts : {0, 1}) {
      SCOPED_TRACE(format + ", threads that start: " + std::to_string(starts));
      TempDir dir;
      base::testing::failThreadStartsAfter(starts);
      {
        Conversion conversion(format, dir / "tasks");
        const Status converted = convertInPieces(conversion, body, 20000, 5);
        ASSERT_TRUE(converted.ok()) << converted.error().message();
        EXPECT_EQ(conversion.schedules(), 1500u);
      }
      base::testing::failThreadStartsAfter(-1);
      expectSameBytes(readText(dir / "tasks"), want);
      EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"tasks"});
    }
  }
}

TEST(ScheduleConversion, EmptyAndNullBodies) {
  struct Case {
    std::string format, body, written;
  };
  const Case cases[] = {
      {"json", "[]", "[]\n"},
      {"json", " null ", "[]\n"},
      {"smach", "[]", "[]"},
      {"smach", "null", "null"},
      {"json", "[null]",
       "- uuid: \"\"\n  name: \"\"\n  time: \"\"\n"
       "  week_days: []\n  cron: \"\"\n"
       "  vehicle: null\n  task_preset: null\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + " " + c.body);
    TempDir dir;
    Conversion conversion(c.format, dir / "tasks");
    ASSERT_TRUE(convertInPieces(conversion, c.body, 1, 3).ok());
    EXPECT_EQ(readText(dir / "tasks"), c.written);
  }
}

TEST(ScheduleConversion, FailuresComeInTheOrderTheCommandReportsThem) {
  const std::string good = generatedSchedules(1500, 5);
  const std::string malformed = good.substr(0, good.size() / 2);
  const std::string wrongKind = R"([{"uuid":"a"},{"uuid":7}])";
  struct Case {
    const char* name;
    const std::string& body;
    bool directoryAtTarget;
    bool fileCannotGrow;
    std::string message;  // "{path}" stands for the target
    bool wholeMessage;    // else a prefix
  };
  const Case cases[] = {
      {"malformed body, directory at the target", malformed, true, false,
       "error reading response - parse error at ", false},
      {"value of a wrong kind, directory at the target", wrongKind, true, false,
       R"(error reading response - cannot read number into text field "uuid")", true},
      {"directory at the target", good, true, false, "error opening file {path}", true},
      {"malformed body, file cannot grow", malformed, false, true,
       "error reading response - parse error at ", false},
      {"file cannot grow", good, false, true,
       "error writing tasks to file - write {path}: File too large", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "tasks.yaml";
    if (c.directoryAtTarget) {
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
      writeText(path + "/inside", "kept");
    } else {
      writeText(path, "earlier: schedules\n");
    }
    std::optional<Status> result;
    auto run = [&] {
      Conversion conversion("json", path);
      result = convertInPieces(conversion, c.body, 50000, 9);
    };
    if (c.fileCannotGrow) {
      withFileSizeLimit(64 * 1024, run);
    } else {
      run();
    }
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    std::string want = c.message;
    if (const size_t at = want.find("{path}"); at != std::string::npos) {
      want.replace(at, 6, path);
    }
    if (c.wholeMessage) {
      EXPECT_EQ(result->error().message(), want);
    } else {
      EXPECT_EQ(result->error().message().substr(0, want.size()), want)
          << result->error().message();
    }
    EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"tasks.yaml"});
    if (c.directoryAtTarget) {
      EXPECT_EQ(readText(path + "/inside"), "kept");
    } else {
      EXPECT_EQ(readText(path), "earlier: schedules\n");
    }
  }
}

// One answer may hold so many schedules and write so many bytes; past either, the conversion
// stops with a message that names the limit, and the earlier file stays as it was.
TEST(ScheduleConversion, AnAnswerPastALimitLeavesTheEarlierFile) {
  const std::map<std::string, std::string> bodies{{"json", generatedSchedules(3000, 8)},
                                                  {"smach", generatedSmachSchedules(3000, 8)}};
  struct Case {
    std::string format;
    ConversionLimits limits;
    std::string message;  // empty: converted
  };
  const Case cases[] = {
      {"json", {.schedules = 3000, .mebibytes = 2}, ""},
      {"smach", {.schedules = 3000, .mebibytes = 2}, ""},
      {"json",
       {.schedules = 2999},
       "error reading response - more than 2999 schedules, the most that one answer may hold"},
      {"smach",
       {.schedules = 2999},
       "error reading response - more than 2999 schedules, the most that one answer may hold"},
      {"json",
       {.mebibytes = 1},
       "error writing tasks to file - more than 1 MiB of schedules, the most that one answer may "
       "write"},
      {"smach",
       {.mebibytes = 1},
       "error writing tasks to file - more than 1 MiB of schedules, the most that one answer may "
       "write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + " " + std::to_string(c.limits.schedules) + " schedules, " +
                 std::to_string(c.limits.mebibytes) + " MiB");
    TempDir dir;
    const std::string path = dir / "tasks";
    writeText(path, "earlier\n");
    Status converted = ok();
    {
      Conversion conversion(c.format, path, c.limits);
      converted = convertInPieces(conversion, bodies.at(c.format), 50000, 12);
    }
    EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"tasks"});
    if (c.message.empty()) {
      ASSERT_TRUE(converted.ok()) << converted.error().message();
      const std::string written = readText(path);
      // Within 2 MiB, but over the 1 MiB of the cases that fail.
      EXPECT_GT(written.size(), size_t{1} << 20);
      TempDir unlimited;
      Conversion conversion(c.format, unlimited / "tasks");
      ASSERT_TRUE(convertInPieces(conversion, bodies.at(c.format), 50000, 12).ok());
      expectSameBytes(written, readText(unlimited / "tasks"));
    } else {
      ASSERT_FALSE(converted.ok());
      EXPECT_EQ(converted.error().message(), c.message);
      EXPECT_EQ(readText(path), "earlier\n");
    }
  }
}

TEST(ScheduleConversion, AnUnfinishedConversionLeavesNothingBehind) {
  TempDir dir;
  const std::string path = dir / "tasks.yaml";
  writeText(path, "earlier\n");
  const std::string body = generatedSchedules(1500, 2);
  {
    Conversion conversion("json", path);
    ASSERT_TRUE(conversion.feed(std::string_view(body).substr(0, body.size() / 2)).ok());
    // The transfer failed here: the conversion is dropped without finish().
  }
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"tasks.yaml"});
  EXPECT_EQ(readText(path), "earlier\n");
}

// Once the conversion gave up, the rest of the body is refused, so that the transfer stops instead
// of reading to the end of the body or to its time limit; the body here would never end. No
// more than the pipe's blocks and one piece are taken after the fault.
TEST(ScheduleConversion, AConversionThatGivesUpRefusesTheRestOfTheBody) {
  constexpr size_t kPiece = 16 * 1024;
  constexpr size_t kRefusedBy = (BodyPipe::kBlocks + 2) * BodyPipe::kBlockSize + kPiece;
  // Each answer begins so; then comes white space without end.
  for (const auto& c : orvel::testing::failingStarts()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "tasks.yaml";
    writeText(path, "earlier\n");
    {
      Conversion conversion("json", path);
      ASSERT_TRUE(conversion.feed(c.start).ok());
      const std::string space(kPiece, ' ');
      size_t taken = 0;
      // Far past the bound, so that a conversion that never refuses fails here rather than hangs.
      while (taken < 64 * kRefusedBy && conversion.feed(space).ok()) taken += kPiece;
      EXPECT_LE(taken, kRefusedBy);
      EXPECT_TRUE(conversion.gaveUp());
      const Status finished = conversion.finish();
      ASSERT_FALSE(finished.ok());
      EXPECT_EQ(finished.error().message(), c.message);
      EXPECT_TRUE(conversion.gaveUp());
    }
    EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"tasks.yaml"});
    EXPECT_EQ(readText(path), "earlier\n");
  }
}

// A conversion that is still reading has not given up, however long the body.
TEST(ScheduleConversion, AConversionStillReadingHasNotGivenUp) {
  TempDir dir;
  Conversion conversion("json", dir / "tasks.yaml");
  const std::string body = generatedSchedules(1500, 6);
  ASSERT_TRUE(conversion.feed(std::string_view(body).substr(0, body.size() - 1)).ok());
  EXPECT_FALSE(conversion.gaveUp());
  ASSERT_TRUE(conversion.feed(std::string_view(body).substr(body.size() - 1)).ok());
  EXPECT_TRUE(conversion.finish().ok());
  EXPECT_FALSE(conversion.gaveUp());
}

TEST(BodyPipe, DeliversEveryByteInOrder) {
  std::mt19937 rng(4);
  std::string data(3 * BodyPipe::kBlocks * BodyPipe::kBlockSize + 12345, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  BodyPipe pipe;
  std::string received;
  std::thread reader([&] {
    for (std::string_view piece = pipe.next(); !piece.empty(); piece = pipe.next()) {
      received.append(piece);
    }
  });
  for (std::string_view rest = data; !rest.empty();) {
    const size_t size = std::min<size_t>(1 + rng() % 100000, rest.size());
    pipe.write(rest.substr(0, size));
    rest.remove_prefix(size);
  }
  pipe.close();
  reader.join();
  EXPECT_TRUE(received == data);
}

// The pipe tells the reader which blocks it found valid UTF-8, so that the reader looks only at
// the others: a block that ends inside a character or holds a byte that is no UTF-8 is not one,
// and the text reads through the pipe as it reads whole.
TEST(BodyPipe, TellsWhichBlocksAreValidUtf8) {
  const size_t block = BodyPipe::kBlockSize;
  // Four blocks: the first ends inside an é, the second starts with the rest of it, the third
  // holds a byte that is no UTF-8, the fourth a whole euro sign.
  std::string text = "[\"" + std::string(block - 3, 'a') + "\xC3";
  text += "\xA9" + std::string(block - 1, 'b');
  text += std::string(block - 1, 'c') + "\xFF";
  text += "\",\"" + std::string(block - 10, 'd') + "\xE2\x82\xAC\"]  ";
  ASSERT_EQ(text.size(), 4 * block);
  const std::vector<bool> expected = {false, false, false, true};

  BodyPipe pipe;
  std::vector<bool> flags;
  std::string received;
  std::thread reader([&] {
    for (std::string_view piece = pipe.next(); !piece.empty(); piece = pipe.next()) {
      flags.push_back(pipe.pieceIsValidUtf8());
      received.append(piece);
    }
  });
  pipe.write(text);
  pipe.close();
  reader.join();
  EXPECT_TRUE(received == text);
  EXPECT_EQ(flags, expected);

  BodyPipe again;
  codec::Value streamed;
  std::thread feeder([&] {
    again.write(text);
    again.close();
  });
  const auto read = codec::readJson(again, streamed);
  feeder.join();
  ASSERT_TRUE(read.ok()) << read.error().message();
  codec::Value whole;
  ASSERT_TRUE(codec::readJson(std::string_view(text), whole).ok());
  EXPECT_TRUE(streamed == whole);
  const auto* items = std::get_if<codec::Value::List>(&whole.data);
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->size(), 2u);
  const std::string& first = std::get<std::string>((*items)[0].data);
  EXPECT_EQ(first.substr(block - 3, 2), "\xC3\xA9");
  EXPECT_EQ(first.substr(first.size() - 3), "\xEF\xBF\xBD");
}

TEST(BodyPipe, AReaderThatStopsNeverHoldsUpTheWriter) {
  BodyPipe pipe;
  std::thread reader([&] {
    EXPECT_FALSE(pipe.next().empty());
    pipe.stopReading();
  });
  // Far more than the blocks hold: the writer would wait forever for a reader that left.
  const std::string piece(100000, 'x');
  for (int i = 0; i < 200; ++i) pipe.write(piece);
  pipe.close();
  reader.join();
}

}  // namespace
}  // namespace orvel::taskpull
