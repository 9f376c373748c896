// The syntax of a JSON text: the pieces of the source are made valid UTF-8 (json_pieces), cut
// into tokens (json_lexer) and checked against the grammar here, and each value is reported as an
// event as soon as it is read.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

// json.hpp first: it ends by including json_stream.hpp, which needs json_decoder.hpp whole, so
// json_decoder.hpp cannot be the first to pull json.hpp in.
#include "codec/json.hpp"
#include "codec/json_decoder.hpp"
#include "codec/json_lexer.hpp"

namespace orvel::codec::detail {

namespace {

class Parser {
 public:
  Parser(JsonSource& source, JsonStreamDecoder& events) : lexer_(source), events_(events) {}

  Status run();

 private:
  bool open(bool object);

  bool inList() const { return containers_[depth_ - 1]; }
  void closeContainer() {
    --depth_;
    events_.close();
  }

  JsonLexer lexer_;
  JsonStreamDecoder& events_;
  // The open containers, true for a list: a plain array, looked at after every value, where a
  // std::vector<bool>'s bit arithmetic showed in the profile.
  std::array<bool, kMaxJsonDepth> containers_{};
  size_t depth_ = 0;
};

bool Parser::open(bool object) {
  if (depth_ >= kMaxJsonDepth) return false;
  containers_[depth_++] = !object;
  events_.open(object);
  return true;
}

Status Parser::run() {
  enum class Want { Value, ListFirst, RecordFirst, Key, Colon, After };
  Want want = Want::Value;
  for (;;) {
    const Token t = lexer_.lex();
    switch (want) {
      case Want::ListFirst:
        if (t == Token::EndArray) {
          closeContainer();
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
            events_.scalar(JsonToken{JsonNode::Kind::String, false, lexer_.text()});
            want = Want::After;
            break;
          case Token::Number:
            if (lexer_.numberBeyondRange())
              return Error("number overflow parsing '" + std::string(lexer_.text()) + "'");
            events_.scalar(JsonToken{JsonNode::Kind::Number, false, lexer_.text()});
            want = Want::After;
            break;
          default:
            return lexer_.syntaxError(t, "value", "'[', '{', or a literal");
        }
        break;
      case Want::RecordFirst:
        if (t == Token::EndObject) {
          closeContainer();
          want = Want::After;
          break;
        }
        [[fallthrough]];
      case Want::Key:
        if (t != Token::String) return lexer_.syntaxError(t, "object key", "string literal");
        events_.key(lexer_.text());
        want = Want::Colon;
        break;
      case Want::Colon:
        if (t != Token::Colon) return lexer_.syntaxError(t, "object separator", "':'");
        want = Want::Value;
        break;
      case Want::After:
        if (depth_ == 0) {
          if (t == Token::End) return ok();
          return lexer_.syntaxError(t, "value", "end of input");
        }
        if (t == Token::Comma) {
          want = inList() ? Want::Value : Want::Key;
        } else if (t == (inList() ? Token::EndArray : Token::EndObject)) {
          closeContainer();
        } else if (inList()) {
          return lexer_.syntaxError(t, "array", "']'");
        } else {
          return lexer_.syntaxError(t, "object", "'}'");
        }
        break;
    }
  }
}

}  // namespace

Status parseJsonEvents(JsonSource& source, JsonStreamDecoder& events) {
  Parser parser(source, events);
  return parser.run();
}

}  // namespace orvel::codec::detail
