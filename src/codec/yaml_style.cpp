#include "codec/yaml_style.hpp"

#include <cstdint>
#include <cstdio>

#include "base/bytes.hpp"

namespace orvel::codec::detail {

std::optional<Style> printableAsciiStyle(std::string_view text) {
  const size_t n = text.size();
  bool indicators = false;
  // Eight bytes at a time past those that need no look of their own.
  size_t start = 0;
  for (; start + 8 <= n; start += 8) {
    namespace bytes = base::bytes;
    const uint64_t word = bytes::load(text.data() + start);
    if ((bytes::below(word, 0x20) | bytes::high(word) | bytes::equal(word, 0x7F) |
         bytes::equal(word, ':') | bytes::equal(word, '#')) != 0) {
      break;
    }
  }
  for (size_t k = start; k < n; ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c < 0x20 || c > 0x7E) return std::nullopt;
    // Without tabs and line breaks, a space is the only blank.
    if (c == ':' && (k + 1 == n || text[k + 1] == ' ')) indicators = true;
    if (c == '#' && k > 0 && text[k - 1] == ' ') indicators = true;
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

bool needsEscape(char32_t c) { return !isPrintable(c) || isBreak(c) || c == '"' || c == '\\'; }

}  // namespace orvel::codec::detail
