/*
 * Decodes UTF-8 keys to code points and compares the decoded strings so that numbers inside them
 * sort by value. Decoding is a separate step from comparing, so one decoded key can serve many
 * comparisons. The first position where two strings differ settles the order: letter class first,
 * then number value, digit count and code point.
 */
#include "codec/key_order.hpp"

#include <cstdint>

#include "base/text.hpp"
#include "codec/number.hpp"

namespace orvel::codec::detail {

std::u32string codePoints(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto [cp, len] = base::decodeUtf8(s, i);
    // A negative result marks an invalid sequence; it becomes one U+FFFD and decoding goes on
    // after it.
    out += cp < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(cp);
    i += len;
  }
  return out;
}

namespace {

// Letters of the common scripts (Latin, Greek, Cyrillic, Armenian, Hebrew, Arabic, kana, CJK,
// Hangul, full-width Latin); everything else sorts as a non-letter.
bool isLetter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
  // U+00D7 and U+00F7 are the multiplication and division signs, set among the Latin-1 letters.
  if (c < 0xC0 || c == 0xD7 || c == 0xF7) return false;
  if (c <= 0x24F) return true;
  if (c >= 0x370 && c <= 0x3FF)
    return c != 0x375 && c != 0x37E && c != 0x384 && c != 0x385 && c != 0x387 && c != 0x3F6;
  if (c >= 0x400 && c <= 0x52F) return c < 0x482 || c > 0x489;
  if (c >= 0x531 && c <= 0x587) return c <= 0x556 || c >= 0x561;
  if (c >= 0x5D0 && c <= 0x5EA) return true;
  if (c >= 0x620 && c <= 0x64A) return true;
  if (c >= 0x1E00 && c <= 0x1FFF) return true;
  if (c >= 0x3041 && c <= 0x30FF) return c != 0x30A0 && c != 0x30FB && (c < 0x3099 || c > 0x309C);
  if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)) return true;
  if (c >= 0xAC00 && c <= 0xD7A3) return true;
  if (c >= 0xF900 && c <= 0xFAFF) return true;
  if ((c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A)) return true;
  return c >= 0x20000 && c <= 0x2FA1F;
}

}  // namespace

bool naturalLess(const std::u32string& a, const std::u32string& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    const bool al = isLetter(a[i]);
    const bool bl = isLetter(b[i]);
    if (al && bl) return a[i] < b[i];
    // Exactly one is a letter here, so a is less when that letter is b's.
    if (al || bl) return bl;
    uint64_t an = 0;
    uint64_t bn = 0;
    if (a[i] == '0' || b[i] == '0') {
      // Inside a number that already had a non-zero digit, a zero is significant: "10" vs "1"
      // compares as 100 vs 11 would, not as 0 vs 1.
      for (size_t j = i; j-- > 0 && isDigit(a[j]);) {
        // Both strings agree before i, so looking back in a alone serves both. For "a100" and
        // "a12" the runs become 100 and 12 instead of 0 and 2, which puts "a12" first.
        if (a[j] != '0') {
          an = bn = 1;
          break;
        }
      }
    }
    size_t ai = i;
    size_t bi = i;
    for (; ai < a.size() && isDigit(a[ai]); ++ai) an = an * 10 + (a[ai] - '0');
    for (; bi < b.size() && isDigit(b[bi]); ++bi) bn = bn * 10 + (b[bi] - '0');
    // A non-digit has an empty run, so "a:" sorts before "a5" although ':' has the higher code
    // point.
    if (an != bn) return an < bn;
    // Equal values differ here by leading zeros: "a1" comes before "a01".
    if (ai != bi) return ai < bi;
    return a[i] < b[i];
  }
  // A prefix sorts first, and equal strings give false, as a strict ordering needs.
  return a.size() < b.size();
}

}  // namespace orvel::codec::detail
