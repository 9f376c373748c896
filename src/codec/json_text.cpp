// Texts written as JSON: plain runs copied as they are, the rest escaped.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/text.hpp"
#include "codec/json.hpp"

namespace orvel::codec::detail {

namespace {

namespace bytes = base::bytes;

void appendHexEscape(std::string& out, unsigned cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// ASCII that goes out as it is.
constexpr std::array<bool, 256> kPlainJsonBytes = [] {
  std::array<bool, 256> plain{};
  for (size_t c = 0x20; c < 0x7F; ++c) plain[c] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();
bool isPlainJsonByte(unsigned char c) { return kPlainJsonBytes[c]; }

// JSON lets DEL and the C1 controls (U+0080 to U+009F) stand as they are; escaped, they cannot
// steer the terminal of a person who looks at the output.
bool isDelOrC1(int32_t cp) { return cp >= 0x7F && cp < 0xA0; }

// Bytes of the word that do not go out as they are. Pairs of bytes that differ in one bit are
// looked for together: " and & (0x22, 0x26), < and > (0x3C, 0x3E).
uint64_t jsonStops(uint64_t word) {
  return bytes::below(word, 0x20) | bytes::high(word) | bytes::equal(word, 0x7F) |
         bytes::equal(word | (bytes::kOnes * 0x04), '&') | bytes::equal(word, '\\') |
         bytes::equal(word | (bytes::kOnes * 0x02), '>');
}

// The bytes of s from from on that go out as they are, up to the first that does not.
size_t plainJsonRun(std::string_view s, size_t from) {
  size_t run = from;
  // Most texts are plain ASCII (identifiers, names, numbers as text): eight bytes at a time.
  for (; run + 8 <= s.size(); run += 8) {
    if (const uint64_t stops = jsonStops(bytes::load(s.data() + run)); stops != 0) {
      return run + bytes::firstMarked(stops);
    }
  }
  while (run < s.size() && isPlainJsonByte(static_cast<unsigned char>(s[run]))) ++run;
  return run;
}

// Whether a short text (at most 64 bytes) goes out as it is: words that overlap rather than a
// look byte by byte at its end.
bool plainShortJson(std::string_view s) {
  const size_t n = s.size();
  const char* p = s.data();
  if (n >= 8) {
    for (size_t k = 0; k + 8 < n; k += 8) {
      if (jsonStops(bytes::load(p + k)) != 0) return false;
    }
    return jsonStops(bytes::load(p + n - 8)) == 0;
  }
  if (n >= 4) {
    uint32_t low;
    uint32_t high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + n - 4, 4);
    return jsonStops(low | uint64_t{high} << 32) == 0;
  }
  bool plain = true;
  for (size_t k = 0; k < n; ++k) plain &= isPlainJsonByte(static_cast<unsigned char>(p[k]));
  return plain;
}

}  // namespace

// Texts up to this size are looked at and copied word by word.
constexpr size_t kShortText = 64;

void encodeJsonText(std::string& out, std::string_view s, char lead, char trail) {
  // The usual text goes out whole, with what comes around it, in one append: a text of a
  // schedule is a few bytes, and a call per quote or comma cost as much as the copy.
  if (s.size() <= kShortText && plainShortJson(s)) {
    const size_t at = out.size();
    out.append(s.size() + 2 + (lead != 0) + (trail != 0), '"');
    char* p = out.data() + at;
    if (lead != 0) *p++ = lead;
    bytes::copyShort(p + 1, s.data(), s.size());
    if (trail != 0) p[s.size() + 2] = trail;
    return;
  }
  if (lead != 0) out += lead;
  // Room for the text, plain, with its quotes, so that the appends below do not grow it.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const size_t run = plainJsonRun(s, i);
    if (run > i) {
      out.append(s, i, run - i);
      i = run;
      continue;
    }
    const auto [cp, len] = base::decodeUtf8(s, i);
    if (cp < 0) {
      out += "\\ufffd";
    } else if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || isDelOrC1(cp) || cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 ||
               cp == 0x2029) {
      // <, > and & escaped keep the text safe to embed in HTML.
      appendHexEscape(out, static_cast<unsigned>(cp));
    } else {
      out.append(s, i, len);
    }
    i += len;
  }
  out += '"';
  if (trail != 0) out += trail;
}

void encodeJsonTexts(std::string& out, const std::vector<std::string>& texts) {
  if (texts.empty()) {
    out += "[]";
    return;
  }
  // A list of short plain texts, the whole of some records, is copied into room made once.
  size_t room = 1;
  for (const std::string& text : texts) {
    if (text.size() > kShortText || !plainShortJson(text)) {
      for (size_t i = 0; i < texts.size(); ++i) encodeJsonText(out, texts[i], i == 0 ? '[' : ',');
      out += ']';
      return;
    }
    room += text.size() + 3;
  }
  const size_t at = out.size();
  out.resize(at + room);
  char* p = out.data() + at;
  char lead = '[';
  for (const std::string& text : texts) {
    p[0] = lead;
    p[1] = '"';
    bytes::copyShort(p + 2, text.data(), text.size());
    p[text.size() + 2] = '"';
    p += text.size() + 3;
    lead = ',';
  }
  *p = ']';
}

}  // namespace orvel::codec::detail
