#pragma once
// How a text is written in YAML: the first style that reads back unchanged under YAML 1.1 (plain,
// single quotes, literal block, double quotes), and the escapes inside double quotes.

#include <optional>
#include <string>
#include <string_view>

#include "codec/yaml11.hpp"

namespace orvel::codec::detail {

inline bool isBreak(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Characters a YAML stream may carry as they are (tab excluded: it is escaped wherever it
// appears, which no reader misreads).
inline bool isPrintable(char32_t c) {
  return c == '\n' || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
}

enum class Style { Plain, Single, Double, Literal };

// The code points of a text: decoded, or the bytes of an ASCII text.
inline char32_t at(const std::u32string& cps, size_t k) { return cps[k]; }
inline char32_t at(std::string_view ascii, size_t k) {
  return static_cast<unsigned char>(ascii[k]);
}

// The style chooseStyle gives a text of printable ASCII (space included) on one line, the usual
// text, in one light pass; nothing when the text holds anything else.
std::optional<Style> printableAsciiStyle(std::string_view text);

// Ascii texts are not decoded: cps is then the text itself.
template <class CodePoints>
Style chooseStyle(std::string_view text, const CodePoints& cps, bool blockAllowed) {
  bool indicators = text.starts_with("---") || text.starts_with("...");
  bool leadingSpace = false, leadingBreak = false, trailingSpace = false, trailingBreak = false;
  bool breakSpace = false, spaceBreak = false, special = false, lineBreaks = false;
  bool otherBreaks = false, previousSpace = false, previousBreak = false;
  bool precededByBlank = true;
  const size_t n = cps.size();
  for (size_t k = 0; k < n; ++k) {
    const char32_t c = at(cps, k);
    const char32_t next = k + 1 < n ? at(cps, k + 1) : U'\0';
    const bool followedByBlank = next == U'\0' || next == ' ' || next == '\t' || isBreak(next);
    if (k == 0) {
      if (std::u32string_view(U"#,[]{}&*!|>'\"%@`").find(c) != std::u32string_view::npos) {
        indicators = true;
      }
      if ((c == '?' || c == ':' || c == '-') && followedByBlank) indicators = true;
    } else {
      if (c == ':' && followedByBlank) indicators = true;
      if (c == '#' && precededByBlank) indicators = true;
    }
    if (!isPrintable(c)) special = true;
    if (c == ' ') {
      if (k == 0) leadingSpace = true;
      if (k + 1 == n) trailingSpace = true;
      if (previousBreak) breakSpace = true;
      previousSpace = true;
      previousBreak = false;
    } else if (isBreak(c)) {
      lineBreaks = true;
      if (c != '\n') otherBreaks = true;
      if (k == 0) leadingBreak = true;
      if (k + 1 == n) trailingBreak = true;
      if (previousSpace) spaceBreak = true;
      previousBreak = true;
      previousSpace = false;
    } else {
      previousSpace = previousBreak = false;
    }
    precededByBlank = c == ' ' || c == '\t' || isBreak(c);
  }
  if (lineBreaks) {
    // A literal block keeps every character only when its lines end in no blank and nothing
    // in it needs an escape.
    const bool literal = blockAllowed && !special && !spaceBreak && !trailingSpace && !otherBreaks;
    return literal ? Style::Literal : Style::Double;
  }
  if (special) return Style::Double;
  if (resolvesToNonText(text)) return Style::Double;
  const bool plain = !indicators && !leadingSpace && !leadingBreak && !trailingSpace &&
                     !trailingBreak && !breakSpace && !spaceBreak;
  if (plain) return Style::Plain;
  return Style::Single;
}

// Its escape inside double quotes. U+0085 goes out as \x85 rather than \N, which some readers
// turn into a lone byte.
std::string escape(char32_t c);
bool needsEscape(char32_t c);

}  // namespace orvel::codec::detail
