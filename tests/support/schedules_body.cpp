/*
 * Draws JSON answers from fixed pools of awkward texts and numbers, and checks the files written
 * from them. Each generator seeds a Writer, whose list calls a record function per item; those
 * functions nest further objects and lists, all appending to the one buffer that take hands out at
 * the end. The choices come from one random sequence, so adding, removing or reordering a draw
 * changes what follows for the same seed. The check passes body and file to a Python script and
 * judges its exit status.
 */
#include "support/schedules_body.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace orvel::testing {

namespace {

// Texts as they stand between the quotes of a JSON string: escapes, raw UTF-8 and raw invalid
// UTF-8 among them.
const std::vector<std::string_view>& texts() {
  // Inserted verbatim, so a doubled backslash here is a single one in the answer. Several entries,
  // such as yes, 007 or 1:30, could read as another type in YAML if written without quotes.
  static const std::vector<std::string_view> pool = {
      "plain text",
      "Morning round",
      "yes",
      "No",
      "null",
      "~",
      "1:30",
      "007",
      "0x1F",
      "1e3",
      "-.5",
      ".inf",
      "2001-12-14",
      "- x",
      "a: b",
      "a #b",
      "#x",
      "@x",
      " lead",
      "trail ",
      "'q'",
      "\\\"q\\\"",
      "a\\nb\\n",
      "two\\n\\n",
      "a\\nb",
      "tab\\there",
      "cr\\rx",
      "\\u00e9t\\u00e9",
      "\xC3\xA9t\xC3\xA9",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
      "\\ud83d\\ude00",
      "\xF0\x9F\x98\x80 smile",
      "bad\xff",
      "\xC3(",
      "cut \xE2\x82",
      "\xED\xA0\x80",
      "ctl\\u0001",
      "Round <A & B>",
      "\\u2028ls",
      "nel\xC2\x85",
      "---",
      "",
      "http://h/p?q#f",
      "line one\\n line two",
      "last \\n",
      "\\/slash",
      "back\\\\slash",
      "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt "
      "ut labore et dolore magna aliqua ut enim ad minim veniam quis nostrud exercitation",
  };
  return pool;
}

// Numbers as the service may write them, each within the single-precision range.
const std::vector<std::string_view>& floats() {
  // 1.0000000596046447762579 lies just above the midpoint between 1 and the next float: read
  // straight to single precision it gives about 1.00000012, but by way of double it lands on the
  // midpoint and rounds to 1. 16777217 is 2^24 + 1, the first whole number a float cannot hold,
  // and 1e-50 underflows to zero.
  static const std::vector<std::string_view> pool = {"1.5",
                                                     "-2",
                                                     "2500000",
                                                     "1e-5",
                                                     "0.1",
                                                     "3.4028234e38",
                                                     "1e-50",
                                                     "-0",
                                                     "1.0000000596046447762579",
                                                     "123456789012345678901234567890",
                                                     "1E+2",
                                                     "0.000001",
                                                     "16777217",
                                                     "-0.0",
                                                     "5e-324",
                                                     "0",
                                                     "-3.14159",
                                                     "42",
                                                     "1e6",
                                                     "0.5",
                                                     "-1e-45",
                                                     "7.0E-1",
                                                     "null"};
  return pool;
}

const std::vector<std::string_view>& integers() {
  // null has to stay last: the week_days list leaves it out by drawing from size() - 1 entries.
  static const std::vector<std::string_view> pool = {"0",  "1",          "5",           "7",
                                                     "-0", "2147483647", "-2147483648", "null"};
  return pool;
}

const std::vector<std::string_view>& spaces() {
  // The empty entry stands three times among seven, so that about three draws in seven add
  // nothing.
  static const std::vector<std::string_view> pool = {"", "", "", " ", "\n", "\t", "\r\n  "};
  return pool;
}

class Writer {
 public:
  explicit Writer(unsigned seed) : rng_(seed) {}

  // A plain remainder of mt19937's standard sequence gives the same value with every library,
  // which the std distributions do not promise. n must not be zero.
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool chance(unsigned percent) { return rng_() % 100 < percent; }

  void space() { out_ += spaces()[pick(spaces().size())]; }
  void raw(std::string_view s) { out_ += s; }
  void text() {
    out_ += '"';
    out_ += texts()[pick(texts().size())];
    out_ += '"';
  }

  // "key": with one of its spellings.
  void key(std::string_view key) {
    space();
    out_ += '"';
    // About one key in ten is put in capitals, ASCII letters only: point_type becomes POINT_TYPE.
    if (chance(10)) {
      for (char c : key) out_ += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    } else {
      out_ += key;
    }
    out_ += '"';
    space();
    out_ += ':';
    space();
  }

  // Members written one after the other, separated by commas.
  template <class... F>
  void object(F&&... members) {
    out_ += '{';
    bool first = true;
    // Each callback writes its key and value, then returns whether to keep them. On false the
    // buffer is cut back to before the comma and first stays as it was, so when the first member
    // is dropped the second gets no comma. The draws of a dropped member are still used up.
    auto member = [&](auto&& write) {
      const size_t before = out_.size();
      if (!first) out_ += ',';
      if (!write()) {
        out_.resize(before);
        return;
      }
      first = false;
    };
    (member(members), ...);
    if (chance(15)) {
      if (!first) out_ += ',';
      key("extra");
      // Both 1e999 and -1e400 are beyond the range of double, and stand only under a key that the
      // records do not otherwise have.
      raw(R"({"deep":[1,{"x":1e999,"y":[null,true,"s"]}],"n":-1e400})");
      first = false;
    }
    space();
    out_ += '}';
  }

  template <class Item>
  void list(size_t count, Item&& item) {
    out_ += '[';
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) out_ += ',';
      space();
      item();
    }
    space();
    out_ += ']';
  }

  // Moves the buffer out, so this is the last call on a writer.
  std::string take() { return std::move(out_); }

 private:
  std::mt19937 rng_;
  std::string out_;
};

// In each callback the comma operator writes key and value from left to right and returns the last
// operand: true keeps the member, while !w.chance(10) drops it about one time in ten.
void indoorPoint(Writer& w) {
  w.object([&] { return w.key("uuid"), w.text(), true; },
           [&] { return w.key("name"), w.text(), true; },
           [&] { return w.key("point_type"), w.text(), !w.chance(10); },
           [&] { return w.key("x"), w.raw(floats()[w.pick(floats().size())]), true; },
           [&] { return w.key("y"), w.raw(floats()[w.pick(floats().size())]), !w.chance(10); },
           [&] { return w.key("rotation"), w.raw(floats()[w.pick(floats().size())]), true; });
}

void subtask(Writer& w) {
  w.object([&] { return w.key("index"), w.raw(integers()[w.pick(integers().size())]), true; },
           [&] {
             w.key("indoor_point");
             if (w.chance(10)) {
               w.raw("null");
             } else {
               indoorPoint(w);
             }
             return !w.chance(5);
           });
}

void schedule(Writer& w) {
  w.object([&] { return w.key("uuid"), w.text(), true; },
           [&] { return w.key("name"), w.text(), true; },
           [&] { return w.key("time"), w.text(), !w.chance(5); },
           [&] {
             w.key("week_days");
             if (w.chance(10)) {
               w.raw("null");
             } else {
               // pick(6) gives zero to five entries, and the same one may come twice.
               w.list(w.pick(6), [&] { w.raw(integers()[w.pick(integers().size() - 1)]); });
             }
             return !w.chance(10);
           },
           [&] { return w.key("cron"), w.text(), true; },
           [&] {
             w.key("vehicle");
             if (w.chance(15)) {
               w.raw("null");
             } else {
               w.object([&] { return w.key("uuid"), w.text(), true; },
                        [&] { return w.key("verbose_name"), w.text(), !w.chance(10); });
             }
             return !w.chance(10);
           },
           [&] {
             w.key("task_preset");
             if (w.chance(10)) {
               w.raw("null");
               return true;
             }
             w.object([&] { return w.key("uuid"), w.text(), true; },
                      [&] { return w.key("slug"), w.text(), true; },
                      [&] { return w.key("title"), w.text(), !w.chance(5); },
                      [&] {
                        w.key("auto_confirmation");
                        // The second chance is drawn only when the first fails: true 45 %, false
                        // 90 % of the other 55 %, so about 49.5 %, and null the remaining 5.5 %.
                        w.raw(w.chance(45) ? "true" : w.chance(90) ? "false" : "null");
                        return true;
                      },
                      [&] {
                        w.key("subtasks");
                        if (w.chance(5)) {
                          w.raw("null");
                        } else {
                          w.list(w.pick(5), [&] { subtask(w); });
                        }
                        return !w.chance(5);
                      });
             return true;
           },
           // A key given twice: the later value counts.
           [&] { return w.key("name"), w.text(), w.chance(5); });
}

void smachRecord(Writer& w) {
  auto textList = [&](std::string_view name) {
    // This callback runs after textList has returned, so it holds name by value; w refers to the
    // caller's writer, which is still there.
    return [&w, name] {
      w.key(name);
      if (w.chance(10)) {
        w.raw("null");
      } else {
        // Each list draws its own length, zero to eleven, so the lists of one record can differ in
        // length.
        w.list(w.pick(12), [&] { w.text(); });
      }
      return !w.chance(10);
    };
  };
  w.object(textList("Time"), textList("Position_X"), textList("Position_Y"),
           textList("Quaternion_X"), textList("Quaternion_Y"), textList("Quaternion_Z"),
           textList("Quaternion_W"), textList("Functions"));
}

}  // namespace

std::string generatedSchedules(size_t count, unsigned seed) {
  Writer w(seed);
  w.list(count, [&] { schedule(w); });
  w.space();
  return w.take();
}

std::string generatedSmachSchedules(size_t count, unsigned seed) {
  Writer w(seed);
  w.list(count, [&] { smachRecord(w); });
  w.space();
  return w.take();
}

void expectWrittenAsTheAnswerReads(const std::string& format, const std::string& body,
                                   const std::string& written) {
  // Has to outlive the script's run, which reads the answer from here.
  TempDir dir;
  const std::string answer = dir / "answer";
  writeText(answer, body);
  const RunResult result = runSupportScript("check_schedules.py", {format, answer, written});
  EXPECT_EQ(result.status, 0) << written << " against the answer:\n" << result.out << result.err;
}

// Columns count from 1 to the offending character: [{"uuid":"a"} takes 13 characters, so the
// second closing brace is at 14. The 1024 brackets are twice the depth of 512 that the message
// names.
std::vector<FailingStart> failingStarts() {
  return {
      {"nesting too deep", std::string(1024, '['),
       "error reading response - JSON nesting deeper than 512 levels"},
      {"malformed", R"([{"uuid":"a"}})",
       "error reading response - parse error at line 1, column 14: syntax error while parsing "
       "array - unexpected '}'; expected ']'"},
      // A value of a wrong kind alone does not end the reading: a syntax error after it wins.
      {"value of a wrong kind, then malformed", R"([{"uuid":7},])",
       "error reading response - parse error at line 1, column 13: syntax error while parsing "
       "value - unexpected ']'; expected '[', '{', or a literal"},
  };
}

}  // namespace orvel::testing
