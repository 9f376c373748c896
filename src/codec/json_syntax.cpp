// The syntax of a JSON text: the pieces of the source are made valid UTF-8, cut into tokens and
// checked against the grammar, and each value is reported as an event as soon as it is read.
//
// The messages of a text that does not parse are those that nlohmann's parser gives for the same
// text once it is made valid UTF-8 and every number beyond the double range is written as 0 (the
// reader's messages have always been that library's): the same wording, line and column. The
// fuzz target json_stream compares the two on every input it makes.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/text.hpp"
#include "codec/json_stream.hpp"
#include "codec/number.hpp"

namespace orvel::codec::detail {

namespace {

constexpr int kEnd = -1;  // the end of the text, where a character is read

// Bytes that the UTF-8 sequence starting with lead claims; 1 for a byte that starts none.
size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// The pieces of the source with every byte that is not part of valid UTF-8 replaced by U+FFFD. A
// sequence cut between two pieces is joined first. A piece that needs nothing replaced is handed
// on as it is.
class ValidPieces {
 public:
  explicit ValidPieces(JsonSource& source) : source_(source) {}

  // The next piece, valid until the next call; empty at the end of the text.
  std::string_view next() {
    while (!ended_) {
      const std::string_view piece = source_.next();
      if (piece.empty()) {
        ended_ = true;
        if (carry_ == 0) break;
        fixed_.clear();
        repair({carried_, carry_}, true);
        carry_ = 0;
        return fixed_;
      }
      // A piece its source has already found valid needs no second look, unless the bytes left
      // over from the last one come first.
      if (carry_ == 0 && source_.pieceIsValidUtf8()) return piece;
      std::string_view data = piece;
      if (carry_ > 0) {
        joined_.assign(carried_, carry_);
        joined_.append(piece);
        data = joined_;
        carry_ = 0;
      }
      const size_t bad = base::validUtf8Length(data);
      if (bad == data.size()) return data;
      fixed_.assign(data.substr(0, bad));
      repair(data.substr(bad), false);
      if (!fixed_.empty()) return fixed_;
    }
    return {};
  }

 private:
  void repair(std::string_view data, bool last) {
    size_t end = data.size();
    if (!last) {
      // A sequence the piece cuts is decided when the rest of it has come (at most three bytes
      // wait). A lead byte further back whose sequence would take in a later lead is invalid
      // whatever comes, so only the last lead needs looking at.
      for (size_t back = 1; back <= 3 && back <= data.size(); ++back) {
        const auto c = static_cast<unsigned char>(data[data.size() - back]);
        if (c < 0x80) break;
        if (c >= 0xC0) {
          if (sequenceLength(c) > back) end = data.size() - back;
          break;
        }
      }
    }
    fixed_ += base::toValidUtf8(data.substr(0, end));
    carry_ = data.size() - end;
    std::memcpy(carried_, data.data() + end, carry_);
  }

  JsonSource& source_;
  bool ended_ = false;
  std::string fixed_;
  std::string joined_;
  char carried_[4] = {};
  size_t carry_ = 0;
};

enum class Token {
  True,
  False,
  Null,
  String,
  Number,
  BeginArray,
  BeginObject,
  EndArray,
  EndObject,
  Colon,
  Comma,
  Fault,  // the lexer's own error
  End,
};

std::string_view tokenName(Token t) {
  switch (t) {
    case Token::True:
      return "true literal";
    case Token::False:
      return "false literal";
    case Token::Null:
      return "null literal";
    case Token::String:
      return "string literal";
    case Token::Number:
      return "number literal";
    case Token::BeginArray:
      return "'['";
    case Token::BeginObject:
      return "'{'";
    case Token::EndArray:
      return "']'";
    case Token::EndObject:
      return "'}'";
    case Token::Colon:
      return "':'";
    case Token::Comma:
      return "','";
    case Token::Fault:
      return "<parse error>";
    case Token::End:
      return "end of input";
  }
  return "unknown token";
}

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

bool isNumberChar(int c) {
  return isDigit(static_cast<char32_t>(c)) || c == '-' || c == '+' || c == '.' || c == 'e' ||
         c == 'E';
}

class Reader {
 public:
  Reader(JsonSource& source, JsonStreamDecoder& events) : pieces_(source), events_(events) {
    numberText_.reserve(64);
  }

  Status run();

 private:
  // Where a message places a fault: the line, and the characters read on it so far.
  struct Place {
    size_t line = 0;
    size_t column = 0;
  };

  // Characters read so far, as the library that words the messages counts them: a number beyond
  // the double range counts as the one character of the 0 it reads in its place.
  size_t consumed() const { return base_ + static_cast<size_t>(pos_ - begin_) - shortened_; }
  // The place after reading c (kEnd: reading at the end of the text).
  Place afterReading(int c) const {
    if (c == '\n') return {lines_ + 2, 0};
    if (c == kEnd) return {lines_ + 1, consumed() + 1 - lineStart_};
    return {lines_ + 1, consumed() - lineStart_};
  }

  bool refill() {
    if (capture_ != nullptr) numberText_.append(capture_, end_);
    base_ += static_cast<size_t>(end_ - begin_);
    const std::string_view piece = pieces_.next();
    begin_ = pos_ = piece.data();
    end_ = begin_ + piece.size();
    if (!piece.empty()) {
      if (capture_ != nullptr) capture_ = begin_;
      return true;
    }
    begin_ = pos_ = end_ = kNothing;
    if (capture_ != nullptr) capture_ = kNothing;
    return false;
  }
  int get() {
    if (pos_ == end_ && !refill()) return kEnd;
    return static_cast<unsigned char>(*pos_++);
  }
  int peek() {
    if (pos_ == end_ && !refill()) return kEnd;
    return static_cast<unsigned char>(*pos_);
  }

  Token fault(std::string_view message, int lastRead) {
    faultMessage_ = message;
    faultPlace_ = afterReading(lastRead);
    return Token::Fault;
  }

  Token lex();
  Token literal(std::string_view word, Token token);
  Token string();
  bool escape(int& lastRead);
  int hexQuad(int& lastRead);
  Token number();

  Status syntaxError(Token got, std::string_view context, std::string_view expected) const;
  bool open(bool object);

  static constexpr char kNothing[1] = {0};

  ValidPieces pieces_;
  JsonStreamDecoder& events_;
  const char* begin_ = kNothing;
  const char* pos_ = kNothing;
  const char* end_ = kNothing;
  size_t base_ = 0;       // characters of the pieces before the current one
  size_t shortened_ = 0;  // characters not counted: numbers beyond the double range, less one
  size_t lines_ = 0;      // line feeds read between tokens
  size_t lineStart_ = 0;  // consumed() after the last of them
  bool started_ = false;

  // The last token's text: a string's content (a view of the piece where it stands whole in
  // it, else of text_), or a number as written.
  std::string_view tokenText_;
  std::string text_;
  // A number is read where it stands; what a new piece would take away is first kept in
  // numberText_. capture_ marks where the number's part in the current piece starts.
  const char* capture_ = nullptr;
  std::string numberText_;
  bool numberBeyondRange_ = false;  // and not written as 0
  int afterNumber_ = kEnd;          // the character read after the number, and put back
  bool runGoesOn_ = false;          // that character is one a number may hold
  std::string_view faultMessage_;
  std::string faultStorage_;
  Place faultPlace_;
  std::vector<bool> containers_;  // true for a list
};

Token Reader::lex() {
  if (!started_) {
    started_ = true;
    // A byte order mark is looked for only at the very start of the text.
    if (peek() == 0xEF) {
      ++pos_;
      constexpr std::string_view kBomFault = "invalid BOM; must be 0xEF 0xBB 0xBF if given";
      if (const int c = get(); c != 0xBB) return fault(kBomFault, c);
      if (const int c = get(); c != 0xBF) return fault(kBomFault, c);
    }
  }
  for (;;) {
    while (pos_ != end_) {
      const char c = *pos_;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '\n') {
        ++pos_;
        ++lines_;
        lineStart_ = consumed();
      } else {
        goto token;
      }
    }
    if (!refill()) return Token::End;
  }
token:
  switch (*pos_) {
    case '[':
      ++pos_;
      return Token::BeginArray;
    case ']':
      ++pos_;
      return Token::EndArray;
    case '{':
      ++pos_;
      return Token::BeginObject;
    case '}':
      ++pos_;
      return Token::EndObject;
    case ':':
      ++pos_;
      return Token::Colon;
    case ',':
      ++pos_;
      return Token::Comma;
    case 't':
      return literal("true", Token::True);
    case 'f':
      return literal("false", Token::False);
    case 'n':
      return literal("null", Token::Null);
    case '"':
      ++pos_;
      return string();
    case '\0':
      // Read as the end of the text, as the library does; what follows is never read.
      ++pos_;
      return Token::End;
    default:
      break;
  }
  const auto c = static_cast<unsigned char>(*pos_);
  if (c == '-' || isDigit(c)) return number();
  ++pos_;
  return fault("invalid literal", c);
}

Token Reader::literal(std::string_view word, Token token) {
  if (end_ - pos_ >= static_cast<std::ptrdiff_t>(word.size()) &&
      std::memcmp(pos_, word.data(), word.size()) == 0) {
    pos_ += word.size();
    return token;
  }
  ++pos_;
  for (size_t i = 1; i < word.size(); ++i) {
    const int c = get();
    if (c != static_cast<unsigned char>(word[i])) return fault("invalid literal", c);
  }
  return token;
}

Token Reader::string() {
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
      if ((bytes::equal(word, '"') | bytes::equal(word, '\\') | bytes::below(word, 0x20)) != 0) {
        break;
      }
      p += 8;
    }
    while (p != end_) {
      const auto b = static_cast<unsigned char>(*p);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++p;
    }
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
    if (b != '\\') {
      faultStorage_ = "invalid string: control character ";
      faultStorage_ += kControlCharacters[b];
      return fault(faultStorage_, b);
    }
    text_.append(start, p);
    copied = true;
    int lastRead = '\\';
    if (!escape(lastRead)) return Token::Fault;
    start = pos_;
  }
}

// After a backslash: appends what the escape stands for; on a fault records it.
bool Reader::escape(int& lastRead) {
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
    cp = (static_cast<uint32_t>(first) << 10) + static_cast<uint32_t>(second) - 0x35FDC00u;
  } else if (first >= 0xDC00 && first <= 0xDFFF) {
    return fails("invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF", lastRead);
  }
  base::appendUtf8(text_, cp);
  return true;
}

// Four hex digits after \u, or -1 at the first character that is not one.
int Reader::hexQuad(int& lastRead) {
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

Token Reader::number() {
  numberText_.clear();
  numberBeyondRange_ = false;
  capture_ = pos_;
  struct EndCapture {
    const char*& capture;
    ~EndCapture() { capture = nullptr; }
  } endCapture{capture_};
  // Right after another number ("1-2"): one run of number characters with it, which the parse
  // fails on, and which is never read as 0.
  const bool runGoesOn = runGoesOn_;
  runGoesOn_ = false;
  // Digits are taken a run at a time; the other characters one by one.
  auto digits = [&] {
    for (;;) {
      const char* p = pos_;
      while (p != end_ && isDigit(static_cast<unsigned char>(*p))) ++p;
      pos_ = p;
      if (p != end_ || !refill()) return;
    }
  };
  int c = peek();
  ++pos_;
  if (c == '-') {
    c = get();
    if (!isDigit(static_cast<char32_t>(c))) {
      return fault("invalid number; expected digit after '-'", c);
    }
  }
  if (c != '0') digits();
  c = peek();
  bool exponent = false;
  if (c == '.') {
    ++pos_;
    c = get();
    if (!isDigit(static_cast<char32_t>(c))) {
      return fault("invalid number; expected digit after '.'", c);
    }
    digits();
    c = peek();
  }
  if (c == 'e' || c == 'E') {
    exponent = true;
    ++pos_;
    c = get();
    if (c == '+' || c == '-') {
      c = get();
      if (!isDigit(static_cast<char32_t>(c))) {
        return fault("invalid number; expected digit after exponent sign", c);
      }
    } else if (!isDigit(static_cast<char32_t>(c))) {
      return fault("invalid number; expected '+', '-', or digit after exponent", c);
    }
    digits();
    c = peek();
  }
  afterNumber_ = c;
  if (isNumberChar(c)) runGoesOn_ = true;
  if (numberText_.empty()) {
    tokenText_ = std::string_view(capture_, static_cast<size_t>(pos_ - capture_));
  } else {
    numberText_.append(capture_, pos_);
    tokenText_ = numberText_;
  }
  // Only an exponent or more than 300 digits can leave the double range.
  if (!runGoesOn && (exponent || tokenText_.size() > 300)) {
    double unused = 0;
    if (parseDecimal(tokenText_, unused) == Parsed::OutOfRange) {
      if (isNumberChar(c)) {
        // Part of a longer run of number characters, which the parse fails on anyway.
        numberBeyondRange_ = true;
      } else {
        // Only a fault of the field it fills: read in the place of a 0.
        shortened_ += tokenText_.size() - 1;
      }
    }
  }
  return Token::Number;
}

Status Reader::syntaxError(Token got, std::string_view context, std::string_view expected) const {
  Place place;
  std::string what;
  if (got == Token::Fault) {
    place = faultPlace_;
    what = faultMessage_;
  } else {
    if (got == Token::End) {
      // Read at the end of the text, or a zero byte that was read as its end.
      place = {lines_ + 1, consumed() + (pos_ == end_ && begin_ == kNothing ? 1 : 0) - lineStart_};
    } else if (got == Token::Number && afterNumber_ == '\n') {
      // The library reads the line feed after a number and puts it back, which leaves it at
      // column 0 of the number's line.
      place = {lines_ + 1, 0};
    } else {
      place = {lines_ + 1, consumed() - lineStart_};
    }
    what = "unexpected " + std::string(tokenName(got));
    if (!expected.empty()) what += "; expected " + std::string(expected);
  }
  return Error("parse error at line " + std::to_string(place.line) + ", column " +
               std::to_string(place.column) + ": syntax error while parsing " +
               std::string(context) + " - " + what);
}

bool Reader::open(bool object) {
  if (containers_.size() >= kMaxJsonDepth) return false;
  containers_.push_back(!object);
  events_.open(object);
  return true;
}

Status Reader::run() {
  enum class Want { Value, ListFirst, RecordFirst, Key, Colon, After };
  Want want = Want::Value;
  for (;;) {
    const Token t = lex();
    switch (want) {
      case Want::ListFirst:
        if (t == Token::EndArray) {
          containers_.pop_back();
          events_.close();
          want = Want::After;
          break;
        }
        [[fallthrough]];
      case Want::Value:
        switch (t) {
          case Token::BeginArray:
          case Token::BeginObject:
            if (!open(t == Token::BeginObject)) return Error(nestingMessage());
            want = t == Token::BeginObject ? Want::RecordFirst : Want::ListFirst;
            break;
          case Token::True:
          case Token::False:
            events_.scalar(JsonToken{JsonNode::Kind::Bool, t == Token::True, {}});
            want = Want::After;
            break;
          case Token::Null:
            events_.scalar(JsonToken{});
            want = Want::After;
            break;
          case Token::String:
            events_.scalar(JsonToken{JsonNode::Kind::String, false, tokenText_});
            want = Want::After;
            break;
          case Token::Number:
            if (numberBeyondRange_)
              return Error("number overflow parsing '" + std::string(tokenText_) + "'");
            events_.scalar(JsonToken{JsonNode::Kind::Number, false, tokenText_});
            want = Want::After;
            break;
          default:
            return syntaxError(t, "value", "'[', '{', or a literal");
        }
        break;
      case Want::RecordFirst:
        if (t == Token::EndObject) {
          containers_.pop_back();
          events_.close();
          want = Want::After;
          break;
        }
        [[fallthrough]];
      case Want::Key:
        if (t != Token::String) return syntaxError(t, "object key", "string literal");
        events_.key(tokenText_);
        want = Want::Colon;
        break;
      case Want::Colon:
        if (t != Token::Colon) return syntaxError(t, "object separator", "':'");
        want = Want::Value;
        break;
      case Want::After:
        if (containers_.empty()) {
          if (t == Token::End) return ok();
          return syntaxError(t, "value", "end of input");
        }
        if (t == Token::Comma) {
          want = containers_.back() ? Want::Value : Want::Key;
        } else if (t == (containers_.back() ? Token::EndArray : Token::EndObject)) {
          containers_.pop_back();
          events_.close();
        } else if (containers_.back()) {
          return syntaxError(t, "array", "']'");
        } else {
          return syntaxError(t, "object", "'}'");
        }
        break;
    }
  }
}

}  // namespace

Status parseJsonEvents(JsonSource& source, JsonStreamDecoder& events) {
  Reader reader(source, events);
  return reader.run();
}

}  // namespace orvel::codec::detail
