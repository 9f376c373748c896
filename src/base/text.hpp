#pragma once
// Text helpers shared by the printers: quoting in the style of a Go-quoted string (%q), and
// trimming of white space as the prompts do.

#include <string>
#include <string_view>
#include <utility>

namespace orvel::base {

// "text" with \" \\ \a \b \f \n \r \t \v, other control bytes as \x00, invalid UTF-8 as \xff,
// printable Unicode kept as it is.
std::string quote(std::string_view text);

// Removes leading and trailing white space, Unicode white space included.
std::string trimSpace(std::string_view text);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string toValidUtf8(std::string_view text);

// Decodes one UTF-8 sequence at text[i]; returns its code point and length, or (-1, 1) when
// invalid.
std::pair<int32_t, size_t> decodeUtf8(std::string_view text, size_t i);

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

}  // namespace orvel::base
