#include "codec/json_lexer.hpp"

#include <cstddef>
#include <cstring>
#include <string>

#include "codec/number.hpp"

namespace orvel::codec::detail {
namespace {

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

bool isNumberChar(int c) {
  return isDigit(static_cast<char32_t>(c)) || c == '-' || c == '+' || c == '.' || c == 'e' ||
         c == 'E';
}

}  // namespace

Token JsonLexer::lexAny() {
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

Token JsonLexer::literal(std::string_view word, Token token) {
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

Token JsonLexer::number() {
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

Status JsonLexer::syntaxError(Token got, std::string_view context,
                              std::string_view expected) const {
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

}  // namespace orvel::codec::detail
