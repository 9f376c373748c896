// The JSON lexer's strings: read where they stand when they can be, escapes decoded, control
// characters refused by name.

#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"
#include "base/text.hpp"
#include "codec/json_lexer.hpp"

namespace orvel::codec::detail {
namespace {

constexpr std::string_view kControlCharacters[32] = {
    "U+0000 (NUL) must be escaped to \\u0000",
    "U+0001 (SOH) must be escaped to \\u0001",
    "U+0002 (STX) must be escaped to \\u0002",
    "U+0003 (ETX) must be escaped to \\u0003",
    "U+0004 (EOT) must be escaped to \\u0004",
    "U+0005 (ENQ) must be escaped to \\u0005",
    "U+0006 (ACK) must be escaped to \\u0006",
    "U+0007 (BEL) must be escaped to \\u0007",
    "U+0008 (BS) must be escaped to \\u0008 or \\b",
    "U+0009 (HT) must be escaped to \\u0009 or \\t",
    "U+000A (LF) must be escaped to \\u000A or \\n",
    "U+000B (VT) must be escaped to \\u000B",
    "U+000C (FF) must be escaped to \\u000C or \\f",
    "U+000D (CR) must be escaped to \\u000D or \\r",
    "U+000E (SO) must be escaped to \\u000E",
    "U+000F (SI) must be escaped to \\u000F",
    "U+0010 (DLE) must be escaped to \\u0010",
    "U+0011 (DC1) must be escaped to \\u0011",
    "U+0012 (DC2) must be escaped to \\u0012",
    "U+0013 (DC3) must be escaped to \\u0013",
    "U+0014 (DC4) must be escaped to \\u0014",
    "U+0015 (NAK) must be escaped to \\u0015",
    "U+0016 (SYN) must be escaped to \\u0016",
    "U+0017 (ETB) must be escaped to \\u0017",
    "U+0018 (CAN) must be escaped to \\u0018",
    "U+0019 (EM) must be escaped to \\u0019",
    "U+001A (SUB) must be escaped to \\u001A",
    "U+001B (ESC) must be escaped to \\u001B",
    "U+001C (FS) must be escaped to \\u001C",
    "U+001D (GS) must be escaped to \\u001D",
    "U+001E (RS) must be escaped to \\u001E",
    "U+001F (US) must be escaped to \\u001F",
};

}  // namespace

// Expects pos_ just past the opening quote and leaves it just past the closing one. The token's
// text is a view into the current piece or into text_, so it must be used or copied before the
// next string is read or the piece is replaced.
Token JsonLexer::string() {
  // Whole in the piece and without escapes, the text is handed on where it stands.
  bool copied = false;
  text_.clear();
  const char* start = pos_;
  for (;;) {
    const char* p = pos_;
    while (end_ - p >= 8) {
      namespace bytes = base::bytes;
      const uint64_t word = bytes::load(p);
      // Quotes, backslashes and control characters (bytes from 0x80 on are part of valid UTF-8
      // and go through).
      const uint64_t stops =
          bytes::equal(word, '"') | bytes::equal(word, '\\') | bytes::below(word, 0x20);
      if (stops != 0) {
        // Most texts are short: their closing quote is found here, without a look byte by byte.
        p += bytes::firstMarked(stops);
        break;
      }
      p += 8;
    }
    // Takes the last bytes of a piece, fewer than 8. After a marked word it stops at once, as p
    // already stands on the stopping byte.
    while (p != end_) {
      const auto b = static_cast<unsigned char>(*p);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++p;
    }
    // The piece ran out inside the string. Its run is saved before refill(), because a piece is
    // valid only until the next one is asked for; start then has to move to the new piece.
    if (p == end_) {
      text_.append(start, p);
      copied = true;
      pos_ = p;
      if (!refill()) return fault("invalid string: missing closing quote", kEnd);
      start = pos_;
      continue;
    }
    const auto b = static_cast<unsigned char>(*p);
    pos_ = p + 1;
    if (b == '"') {
      if (copied) {
        text_.append(start, p);
        tokenText_ = text_;
      } else {
        tokenText_ = std::string_view(start, static_cast<size_t>(p - start));
      }
      return Token::String;
    }
    // Only a backslash or a byte below 0x20 gets this far, so the index into the 32 messages stays
    // in range.
    if (b != '\\') {
      faultStorage_ = "invalid string: control character ";
      faultStorage_ += kControlCharacters[b];
      return fault(faultStorage_, b);
    }
    text_.append(start, p);
    copied = true;
    int lastRead = '\\';
    if (!escape(lastRead)) return Token::Fault;
    // With the old start, the raw characters of the escape would be copied as well as the decoded
    // one.
    start = pos_;
  }
}

// After a backslash: appends what the escape stands for; on a fault records it.
bool JsonLexer::escape(int& lastRead) {
  const int c = get();
  lastRead = c;
  switch (c) {
    case '"':
      text_ += '"';
      return true;
    case '\\':
      text_ += '\\';
      return true;
    case '/':
      text_ += '/';
      return true;
    case 'b':
      text_ += '\b';
      return true;
    case 'f':
      text_ += '\f';
      return true;
    case 'n':
      text_ += '\n';
      return true;
    case 'r':
      text_ += '\r';
      return true;
    case 't':
      text_ += '\t';
      return true;
    case 'u':
      break;
    default:
      fault("invalid string: forbidden character after backslash", c);
      return false;
  }
  constexpr std::string_view kHexFault = "invalid string: '\\u' must be followed by 4 hex digits";
  constexpr std::string_view kLowFault =
      "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
  auto fails = [&](std::string_view message, int c) {
    fault(message, c);
    return false;
  };
  const int first = hexQuad(lastRead);
  if (first < 0) return fails(kHexFault, lastRead);
  uint32_t cp = static_cast<uint32_t>(first);
  if (first >= 0xD800 && first <= 0xDBFF) {
    if (const int c = get(); c != '\\') return fails(kLowFault, c);
    if (const int c = get(); c != 'u') return fails(kLowFault, c);
    const int second = hexQuad(lastRead);
    if (second < 0) return fails(kHexFault, lastRead);
    if (second < 0xDC00 || second > 0xDFFF) return fails(kLowFault, lastRead);
    // The constant is (0xD800 << 10) + 0xDC00 - 0x10000, so one subtraction removes both bases and
    // adds the 0x10000 where paired code points begin. D83D and DE00 give 0x360F400 + 0xDE00 -
    // 0x35FDC00 = 0x1F600.
    cp = (static_cast<uint32_t>(first) << 10) + static_cast<uint32_t>(second) - 0x35FDC00u;
  } else if (first >= 0xDC00 && first <= 0xDFFF) {
    return fails("invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF", lastRead);
  }
  base::appendUtf8(text_, cp);
  return true;
}

// Four hex digits after \u, or -1 at the first character that is not one.
int JsonLexer::hexQuad(int& lastRead) {
  // Four digits keep the value within 0 to 0xFFFF, so -1 cannot be mistaken for one. 00e9 goes 0,
  // 0, 14, then 14 * 16 + 9 = 233.
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = get();
    lastRead = c;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace orvel::codec::detail
