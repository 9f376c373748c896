#pragma once
// The tokens of a JSON text, read from its pieces as they arrive, and the messages of a text that
// does not parse.
//
// The messages are those that nlohmann's parser gives for the same text once it is made valid
// UTF-8 and every number beyond the double range is written as 0 (the reader's messages have
// always been that library's): the same wording, line and column. The fuzz target json_stream
// compares the two on every input it makes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "codec/json_pieces.hpp"

namespace orvel::codec::detail {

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

class JsonLexer {
 public:
  explicit JsonLexer(JsonSource& source) : pieces_(source) { numberText_.reserve(64); }

  // The next token; Token::Fault when the text breaks a rule of tokens, Token::End at its end.
  // Most tokens are punctuation or a string after at most one space, within the current piece:
  // those are taken here, inline in the parser's loop, and the rest by lexAny.
  Token lex() {
    if (started_) {
      const char* p = pos_;
      if (p != end_ && *p == ' ') ++p;
      if (p != end_) {
        switch (*p) {
          case ',':
            pos_ = p + 1;
            return Token::Comma;
          case ':':
            pos_ = p + 1;
            return Token::Colon;
          case '{':
            pos_ = p + 1;
            return Token::BeginObject;
          case '}':
            pos_ = p + 1;
            return Token::EndObject;
          case '[':
            pos_ = p + 1;
            return Token::BeginArray;
          case ']':
            pos_ = p + 1;
            return Token::EndArray;
          case '"':
            if (const char* close = closingQuote(p + 1)) {
              tokenText_ = std::string_view(p + 1, static_cast<size_t>(close - p - 1));
              pos_ = close + 1;
              return Token::String;
            }
            pos_ = p + 1;
            return string();
          case '-':
          case '0':
          case '1':
          case '2':
          case '3':
          case '4':
          case '5':
          case '6':
          case '7':
          case '8':
          case '9':
            if (const char* after = plainNumberEnd(p)) {
              tokenText_ = std::string_view(p, static_cast<size_t>(after - p));
              pos_ = after;
              afterNumber_ = static_cast<unsigned char>(*after);
              runGoesOn_ = false;
              numberBeyondRange_ = false;
              return Token::Number;
            }
            break;
          case 't':
            if (end_ - p >= 4 && std::memcmp(p, "true", 4) == 0) {
              pos_ = p + 4;
              return Token::True;
            }
            break;
          case 'f':
            if (end_ - p >= 5 && std::memcmp(p, "false", 5) == 0) {
              pos_ = p + 5;
              return Token::False;
            }
            break;
          case 'n':
            if (end_ - p >= 4 && std::memcmp(p, "null", 4) == 0) {
              pos_ = p + 4;
              return Token::Null;
            }
            break;
          default:
            break;
        }
      }
    }
    return lexAny();
  }
  // The last token's text: a string's content, or a number as written.
  std::string_view text() const { return tokenText_; }
  // The last number is beyond the double range and cannot be read as 0.
  bool numberBeyondRange() const { return numberBeyondRange_; }
  // The message of a text that does not parse: got (a fault of the lexer's own, or a token the
  // grammar did not want where it stands) in context, where expected would have done.
  Status syntaxError(Token got, std::string_view context, std::string_view expected) const;

  static constexpr int kEnd = -1;  // the end of the text, where a character is read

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

  // The closing quote of a text that starts at p, without escapes and whole in the piece, as
  // most are; nullptr for any other, which string() reads.
  const char* closingQuote(const char* p) const {
    namespace bytes = base::bytes;
    for (; end_ - p >= 8; p += 8) {
      const uint64_t word = bytes::load(p);
      const uint64_t stops =
          bytes::equal(word, '"') | bytes::equal(word, '\\') | bytes::below(word, 0x20);
      if (stops != 0) {
        p += bytes::firstMarked(stops);
        return *p == '"' ? p : nullptr;
      }
    }
    return nullptr;
  }

  // The end of a number that starts at p, without an exponent, whole in the piece and followed
  // by a character no number holds, as most are; nullptr for any other, which number() reads.
  // Such a number is never beyond the double range.
  const char* plainNumberEnd(const char* p) const {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const char* q = p;
    if (*q == '-') ++q;
    if (q == end_ || !digit(*q)) return nullptr;
    if (*q == '0') {
      ++q;
    } else {
      while (q != end_ && digit(*q)) ++q;
    }
    if (q != end_ && *q == '.') {
      ++q;
      if (q == end_ || !digit(*q)) return nullptr;
      while (q != end_ && digit(*q)) ++q;
    }
    if (q == end_ || q - p > 300) return nullptr;
    const char c = *q;
    if (digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') return nullptr;
    return q;
  }

  Token fault(std::string_view message, int lastRead) {
    faultMessage_ = message;
    faultPlace_ = afterReading(lastRead);
    return Token::Fault;
  }

  Token lexAny();
  Token literal(std::string_view word, Token token);
  Token string();
  bool escape(int& lastRead);
  int hexQuad(int& lastRead);
  Token number();

  static constexpr char kNothing[1] = {0};

  ValidPieces pieces_;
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
};

}  // namespace orvel::codec::detail
