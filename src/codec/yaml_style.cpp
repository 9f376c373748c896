/*
 * Picks the style of a one-line printable ASCII text without decoding it, and spells characters
 * for double quotes. A first pass over the bytes only gathers flags: one gives the text up, the
 * others ask for a second pass over colons and hashes. The first character, resolvesToNonText and
 * the outer spaces then settle the style. These rules mirror chooseStyle, so a change to one must
 * be made in both.
 */
#include "codec/yaml_style.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

#include "base/bytes.hpp"

namespace orvel::codec::detail {

namespace {

// What a byte asks of the light pass: a look by the full rules (anything but printable ASCII), or
// at its neighbours (a colon, a hash).
constexpr uint8_t kFullRules = 1;
constexpr uint8_t kColon = 2;
constexpr uint8_t kHash = 4;
constexpr std::array<uint8_t, 256> kByteNeeds = [] {
  std::array<uint8_t, 256> needs{};
  for (size_t c = 0; c < needs.size(); ++c) {
    if (c < 0x20 || c > 0x7E) needs[c] = kFullRules;
  }
  needs[':'] = kColon;
  needs['#'] = kHash;
  return needs;
}();

}  // namespace

std::optional<Style> printableAsciiStyle(std::string_view text) {
  const size_t n = text.size();
  uint8_t needs = 0;
  size_t i = 0;
  // Eight bytes at a time, the last eight overlapping those before them; a text shorter than
  // that byte by byte.
  auto look = [&](uint64_t word) {
    namespace bytes = base::bytes;
    if ((bytes::below(word, 0x20) | bytes::high(word) | bytes::equal(word, 0x7F)) != 0) {
      needs |= kFullRules;
    }
    // A hash can share the colon's flag: any non-zero needs starts the second pass, which looks
    // for both.
    if ((bytes::equal(word, ':') | bytes::equal(word, '#')) != 0) needs |= kColon;
  };
  if (n >= 8) {
    // The strict bound leaves the last one to eight bytes to the load below: for n = 17 the words
    // start at 0, 8 and 9.
    for (; i + 8 < n; i += 8) look(base::bytes::load(text.data() + i));
    look(base::bytes::load(text.data() + n - 8));
    i = n;
  }
  for (; i < n; ++i) needs |= kByteNeeds[static_cast<unsigned char>(text[i])];
  if (needs & kFullRules) return std::nullopt;
  bool indicators = false;
  if (needs != 0) {
    // Without tabs and line breaks, a space is the only blank.
    for (size_t k = 0; k < n; ++k) {
      // "a:b" can stay plain, while "a: b" and "a:" cannot.
      if (text[k] == ':' && (k + 1 == n || text[k + 1] == ' ')) indicators = true;
      if (text[k] == '#' && k > 0 && text[k - 1] == ' ') indicators = true;
    }
  }
  if (n > 0) {
    switch (text[0]) {
      case '#':
      case ',':
      case '[':
      case ']':
      case '{':
      case '}':
      case '&':
      case '*':
      case '!':
      case '|':
      case '>':
      case '\'':
      case '"':
      case '%':
      case '@':
      case '`':
        indicators = true;
        break;
      case '?':
        if (n == 1 || text[1] == ' ') indicators = true;
        break;
      case '-':
        if (n == 1 || text[1] == ' ' || text.starts_with("---")) indicators = true;
        break;
      case '.':
        if (text.starts_with("...")) indicators = true;
        break;
      default:
        break;
    }
  }
  // Comes before the indicators are weighed, so such a text gets double quotes even where single
  // ones would do.
  if (resolvesToNonText(text)) return Style::Double;
  const bool plain = !indicators && (n == 0 || (text[0] != ' ' && text[n - 1] != ' '));
  return plain ? Style::Plain : Style::Single;
}

std::string escape(char32_t c) {
  switch (c) {
    case 0x00:
      return "\\0";
    case 0x07:
      return "\\a";
    case 0x08:
      return "\\b";
    case 0x09:
      return "\\t";
    case 0x0A:
      return "\\n";
    case 0x0B:
      return "\\v";
    case 0x0C:
      return "\\f";
    case 0x0D:
      return "\\r";
    case 0x1B:
      return "\\e";
    case 0x22:
      return "\\\"";
    case 0x5C:
      return "\\\\";
    case 0x2028:
      return "\\L";
    case 0x2029:
      return "\\P";
    default:
      break;
  }
  char buf[16];
  if (c <= 0xFF) {
    std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
  } else if (c <= 0xFFFF) {
    std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(c));
  }
  return buf;
}

// isPrintable accepts a line feed, U+2028 and U+2029, so only the break test gets them escaped.
bool needsEscape(char32_t c) { return !isPrintable(c) || isBreak(c) || c == '"' || c == '\\'; }

}  // namespace orvel::codec::detail
