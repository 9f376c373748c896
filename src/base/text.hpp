#pragma once
// Text helpers shared by the printers: quoting in the style of a Go-quoted string (%q), making
// outside text safe to show on a terminal, and trimming of white space as the prompts do.

#include <string>
#include <string_view>
#include <utility>

namespace orvel::base {

// "text" with \" \\ \a \b \f \n \r \t \v, other control bytes as \x00, invalid UTF-8 as \xff,
// printable Unicode kept as it is.
std::string quote(std::string_view text);

// Text from the service or the code host as it may reach a terminal (or a log that is read on
// one): every C0 control character, DEL and the C1 code points U+0080 to U+009F become \xNN
// (C1 as \u00NN), and bytes that are not UTF-8 become \xNN, so that no escape sequence can
// retitle the window, move the cursor or make the terminal type a reply. Line feeds, tabs and a
// carriage return right before a line feed stay as they are, so that lines keep their shape.
// Everything else, a backslash included, is kept. Text drawn within one line (a progress label)
// keeps no line feed or tab either.
enum class TerminalLines { Many, One };
std::string escapeForTerminal(std::string_view text, TerminalLines lines = TerminalLines::Many);

// text with every occurrence of secret replaced by mark. A secret shorter than 8 characters is
// replaced only where it stands as a whole value (between characters that cannot belong to a
// token, as in a header value, a URL's password or a field): as a substring of other text, a
// one-letter token would turn every such letter into the mark and tell the token besides.
std::string redactSecret(std::string text, std::string_view secret, std::string_view mark);

// One word for the POSIX shell, as a hint's command is pasted: kept as it is when it holds only
// characters that no shell reads specially, otherwise in single quotes with ' written as '\''.
std::string shellQuote(std::string_view word);

// Removes leading and trailing white space, Unicode white space included.
std::string trimSpace(std::string_view text);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string toValidUtf8(std::string_view text);

// Decodes one UTF-8 sequence at text[i]; returns its code point and length, or (-1, 1) when
// invalid.
std::pair<int32_t, size_t> decodeUtf8(std::string_view text, size_t i);

// Whether every byte of the text is ASCII.
bool isAscii(std::string_view text);

// The length of the text's longest start that is valid UTF-8 and ends with a whole sequence: where
// the first byte stands that is not valid or starts a sequence the text cuts.
size_t validUtf8Length(std::string_view text);

// Appends the UTF-8 form of the code point c (at most U+10FFFF).
void appendUtf8(std::string& out, char32_t c);

inline std::string_view boolText(bool b) { return b ? "true" : "false"; }

// Equal when compared without regard to ASCII letter case (header names, JSON keys).
inline bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether text starts with prefix, compared as equalFoldAscii does ("HTTPS://" starts with
// "https://").
inline bool startsWithFoldAscii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalFoldAscii(text.substr(0, prefix.size()), prefix);
}

}  // namespace orvel::base
