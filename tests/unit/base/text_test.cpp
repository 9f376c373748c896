// escapeForTerminal: what of a text from the service may reach a terminal as it is; shellQuote:
// a name in a command that an operator pastes.

#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvel::base {
namespace {

TEST(EscapeForTerminal, EscapesControlsAndBadBytesAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"plain text", "Vehicle r1 ready.", "Vehicle r1 ready."},
      {"backslashes stay", R"(C:\maps\x1b)", R"(C:\maps\x1b)"},
      {"line feeds and tabs stay", "a\nb\tc\n", "a\nb\tc\n"},
      {"CR before LF stays", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"lone CR", "progress 50%\rdone", R"(progress 50%\x0ddone)"},
      {"CR at the end", "end\r", R"(end\x0d)"},
      {"CR before CR LF", "a\r\r\n", "a\\x0d\r\n"},
      {"window title", "\x1b]0;owned\x07", R"(\x1b]0;owned\x07)"},
      {"screen clear and position request", "\x1b[2J\x1b[6n", R"(\x1b[2J\x1b[6n)"},
      {"colour from the service", "\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
      {"NUL", std::string("a\0b", 3), R"(a\x00b)"},
      {"other C0", "\x01\x08\x0b\x0c\x1f", R"(\x01\x08\x0b\x0c\x1f)"},
      {"DEL", "a\x7f", R"(a\x7f)"},
      {"first and last C1", "\xc2\x80|\xc2\x9f", R"(\u0080|\u009f)"},
      {"C1 introducer and next line",
       "\xc2\x9b"
       "6n\xc2\x85",
       R"(\u009b6n\u0085)"},
      {"first code point after C1", "\xc2\xa0", "\xc2\xa0"},
      {"UTF-8 of every length", "\xc3\xa9 \xe2\x82\xac \xe2\x86\x92 \xf0\x9f\x98\x80",
       "\xc3\xa9 \xe2\x82\xac \xe2\x86\x92 \xf0\x9f\x98\x80"},
      {"lone 8-bit CSI",
       "\x9b"
       "2J",
       R"(\x9b2J)"},
      {"bytes never in UTF-8", "\xff\xfe\xc0\xc1\xf5", R"(\xff\xfe\xc0\xc1\xf5)"},
      {"sequence cut short", "a\xe2\x82", R"(a\xe2\x82)"},
      {"sequence cut by an ASCII byte", "\xe2\x82z", R"(\xe2\x82z)"},
      {"overlong slash", "\xc0\xaf", R"(\xc0\xaf)"},
      {"overlong C1", "\xe0\x82\x9b", R"(\xe0\x82\x9b)"},
      {"surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapeForTerminal(c.in), c.out);
  }
}

TEST(RedactSecret, ShortSecretsOnlyAsWholeValues) {
  struct Case {
    std::string text;
    std::string secret;
    std::string shown;
  };
  const Case cases[] = {
      // Eight characters and more: everywhere, inside other text too.
      {"token=abcdefgh; xabcdefghx", "abcdefgh", "token=***; x***x"},
      // Shorter: where it stands as a value.
      {"the token t is not valid", "t", "the token *** is not valid"},
      {"https://u:t@host/x.git", "t", "https://u:***@host/x.git"},
      {"Authorization: tok", "tok", "Authorization: ***"},
      {"tok", "tok", "***"},
      {"\"tok\",tok;tok", "tok", "\"***\",***;***"},
      // ... and never as a piece of other text.
      {"the access token is not sent", "t", "the access token is not sent"},
      {"tokens token-2 a.tok tok/x", "tok", "tokens token-2 a.tok tok/x"},
      {"u:p@host", "u:p", "***@host"},
      {"nothing to hide", "", "nothing to hide"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redactSecret(c.text, c.secret, "***"), c.shown) << c.text << " / " << c.secret;
  }
}

TEST(ShellQuote, AWordTheShellReadsBackAsItIs) {
  struct Case {
    std::string word;
    std::string quoted;
  };
  const Case cases[] = {
      {"/home/robot/ws/config/config-r1.yaml", "/home/robot/ws/config/config-r1.yaml"},
      {"", "''"},
      {"two words", "'two words'"},
      {"v1;touch x;y", "'v1;touch x;y'"},
      {"$(id)`id`*?~", "'$(id)`id`*?~'"},
      {"it's", "'it'\\''s'"},
      {"a\nb", "'a\nb'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shellQuote(c.word), c.quoted) << c.word;
  }
}

}  // namespace
}  // namespace orvel::base
