#include "codec/json_stream.hpp"

#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "codec/number.hpp"

namespace orvel::codec::detail {

namespace {

using Kind = JsonNode::Kind;
using Json = nlohmann::json;

bool isNumberChar(unsigned char c) {
  return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Bytes that the UTF-8 sequence starting with lead claims; 1 for a byte that starts none.
size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// The text as the parser reads it, made piece by piece from the source as the parser asks for
// more. It is what parseJson hands its parser for the whole text: invalid UTF-8 replaced by
// U+FFFD (a sequence cut between two pieces is joined first), and a number beyond the double
// range written as 0, since it is only a fault of the field it fills. Every number token is kept
// as written for the field it fills, in document order.
class PreparedText {
 public:
  explicit PreparedText(JsonSource& source) : source_(source) { numbers_.reserve(64); }

  const char* pos = nullptr;
  const char* end = nullptr;

  // Makes the next piece; false once the source has ended and everything was read. Kept out of
  // the parser's character loop, which it would otherwise make much heavier.
  [[gnu::noinline]] bool refill() {
    // Called from the lexer's read of its next character, before it keeps that character: what
    // it kept of the earlier pieces is dropped here, so it never holds more than one piece.
    if (lexerKept_ != nullptr) lexerKept_->clear();
    if (resuming_) {
      resuming_ = false;
      pos = resumePos_;
      end = resumeEnd_;
      if (pos != end) return true;
    }
    keepUnreadNumbers();
    while (!ended_) {
      text_.clear();
      const std::string_view piece = source_.next();
      if (piece.empty()) {
        ended_ = true;
        prepare({}, true);
      } else {
        prepare(piece, false);
      }
      if (!text_.empty()) {
        pos = text_.data();
        end = pos + text_.size();
        return true;
      }
    }
    return false;
  }

  // Once the lexer exists: the characters it keeps for its messages.
  void dropWhatTheLexerKeeps(std::vector<char>* kept) { lexerKept_ = kept; }

  // Moves past the white space before the first value, which the lexer would otherwise keep in
  // full, and tells how much of it there was. The last character of it is still handed to the
  // lexer: a byte order mark is looked for only at the very start, so the lexer must not start
  // at the value when white space came before it.
  struct Skipped {
    size_t chars = 0;
    size_t lines = 0;
    size_t charsOnLastLine = 0;

    void add(char c) {
      ++chars;
      ++charsOnLastLine;
      if (c == '\n') {
        ++lines;
        charsOnLastLine = 0;
      }
    }
  };
  Skipped skipLeadingSpace() {
    Skipped skipped;
    bool any = false;
    char last = 0;
    while (pos != end || refill()) {
      const char c = *pos;
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      if (any) skipped.add(last);
      last = c;
      any = true;
      ++pos;
    }
    if (any) {
      held_ = last;
      resumePos_ = pos;
      resumeEnd_ = end;
      resuming_ = true;
      pos = &held_;
      end = pos + 1;
    }
    return skipped;
  }

  // The text of the next number the parser reports.
  std::string_view takeNumber() {
    if (head_ == tail_) return {};
    return numbers_[head_++];
  }

 private:
  void keepUnreadNumbers() {
    if (head_ == tail_) {
      head_ = tail_ = 0;
      return;
    }
    for (size_t i = head_; i < tail_; ++i) numbers_[i - head_].swap(numbers_[i]);
    tail_ -= head_;
    head_ = 0;
  }

  void prepare(std::string_view piece, bool last) {
    std::string_view data = piece;
    if (carry_ > 0) {
      joined_.assign(carried_, carry_);
      joined_.append(piece);
      data = joined_;
      carry_ = 0;
    }
    process(data, last);
    if (last && inNumber_) finishNumber();
  }

  void process(std::string_view data, bool last) {
    const size_t n = data.size();
    size_t i = 0;
    while (i < n) {
      const auto c = static_cast<unsigned char>(data[i]);
      if (c >= 0x80) {
        if (!last && i + sequenceLength(c) > n) {
          // Decided when the rest of the sequence has come (at most three bytes wait).
          carry_ = n - i;
          std::memcpy(carried_, data.data() + i, carry_);
          return;
        }
        if (inNumber_) finishNumber();
        escaped_ = false;
        const auto [cp, len] = base::decodeUtf8(data, i);
        if (cp < 0) {
          text_ += "\xEF\xBF\xBD";
        } else {
          text_.append(data.data() + i, len);
        }
        i += len;
        continue;
      }
      if (inNumber_) {
        const size_t j = numberEnd(data, i);
        number_.append(data.data() + i, j - i);
        i = j;
        if (i == n) break;
        finishNumber();
        continue;
      }
      if (escaped_) {
        text_ += static_cast<char>(c);
        escaped_ = false;
        ++i;
        continue;
      }
      if (inString_) {
        size_t j = plainTextEnd(data, i);
        while (j < n) {
          const auto b = static_cast<unsigned char>(data[j]);
          if (b == '"' || b == '\\' || b >= 0x80) break;
          ++j;
        }
        text_.append(data.data() + i, j - i);
        i = j;
        if (i < n && data[i] == '"') {
          inString_ = false;
          text_ += '"';
          ++i;
        } else if (i < n && data[i] == '\\') {
          escaped_ = true;
          text_ += '\\';
          ++i;
        }
        continue;
      }
      if (c == '"') {
        inString_ = true;
        text_ += '"';
        ++i;
      } else if (c == '-' || isDigit(c)) {
        inNumber_ = true;
        number_.clear();
      } else {
        // Structure, white space and literals up to the next text, number or non-ASCII byte.
        size_t j = i + 1;
        while (j < n) {
          const auto b = static_cast<unsigned char>(data[j]);
          if (b == '"' || b == '-' || isDigit(b) || b >= 0x80) break;
          ++j;
        }
        text_.append(data.data() + i, j - i);
        i = j;
      }
    }
  }

  // Skips the bytes of a text that need no attention, eight at a time: stops before the eight
  // bytes that hold the first quote, backslash or non-ASCII byte.
  static size_t plainTextEnd(std::string_view data, size_t i) {
    constexpr uint64_t kOnes = 0x0101010101010101;
    constexpr uint64_t kHighs = 0x8080808080808080;
    for (; i + 8 <= data.size(); i += 8) {
      uint64_t word;
      std::memcpy(&word, data.data() + i, 8);
      const uint64_t quotes = word ^ (kOnes * '"');
      const uint64_t backslashes = word ^ (kOnes * '\\');
      // A byte of zero in quotes or backslashes, or a high bit in word, sets a high bit here.
      const uint64_t found =
          ((quotes - kOnes) & ~quotes) | ((backslashes - kOnes) & ~backslashes) | word;
      if (found & kHighs) break;
    }
    return i;
  }

  static size_t numberEnd(std::string_view data, size_t i) {
    while (i < data.size() && isNumberChar(static_cast<unsigned char>(data[i]))) ++i;
    return i;
  }

  void finishNumber() {
    inNumber_ = false;
    // Only an exponent or more than 300 digits can leave the double range.
    bool overflows = false;
    if (number_.size() > 300 || number_.find_first_of("eE") != std::string::npos) {
      double unused = 0;
      overflows = isJsonNumber(number_) && parseDecimal(number_, unused) == Parsed::OutOfRange;
    }
    text_ += overflows ? std::string_view("0") : std::string_view(number_);
    if (tail_ == numbers_.size()) numbers_.emplace_back();
    numbers_[tail_++].assign(number_);
  }

  JsonSource& source_;
  std::vector<char>* lexerKept_ = nullptr;
  // The last white space character before the first value, read on its own before the rest.
  char held_ = 0;
  bool resuming_ = false;
  const char* resumePos_ = nullptr;
  const char* resumeEnd_ = nullptr;
  bool ended_ = false;
  std::string text_;
  std::string joined_;
  char carried_[4] = {};
  size_t carry_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool inNumber_ = false;
  std::string number_;
  std::vector<std::string> numbers_;
  size_t head_ = 0;
  size_t tail_ = 0;
};

// The parser's input: an iterator that asks for the next piece when the current one is used up.
struct PreparedIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  PreparedText* text;

  reference operator*() const { return *text->pos; }
  PreparedIterator& operator++() {
    ++text->pos;
    return *this;
  }
  PreparedIterator operator++(int) {
    PreparedIterator before = *this;
    ++text->pos;
    return before;
  }
  // At the end only when the source has nothing more.
  friend bool operator==(const PreparedIterator& a, const PreparedIterator&) {
    return a.text->pos == a.text->end && !a.text->refill();
  }
};

// nlohmann's lexer keeps every character read since the last string or number, only to quote it
// in its messages (which parseErrorMessage cuts off anyway), and has no public way to drop it:
// white space or empty records between values would make it grow with the body. Its parser's
// lexer, that text and the lexer's position are named here through explicit instantiations,
// where access is not checked, so that the text is dropped as the input moves on.
using StreamAdapter = decltype(nlohmann::detail::input_adapter(std::declval<PreparedIterator>(),
                                                               std::declval<PreparedIterator>()));
using StreamParser = nlohmann::detail::parser<Json, StreamAdapter>;
using StreamLexer = nlohmann::detail::lexer<Json, StreamAdapter>;

template <class Tag, typename Tag::Type Member>
struct ExposeMember {
  friend typename Tag::Type exposed(Tag) { return Member; }
};
struct LexerOfParser {
  using Type = StreamLexer StreamParser::*;
  friend Type exposed(LexerOfParser);
};
struct KeptTextOfLexer {
  using Type = std::vector<char> StreamLexer::*;
  friend Type exposed(KeptTextOfLexer);
};
struct PositionOfLexer {
  using Type = nlohmann::detail::position_t StreamLexer::*;
  friend Type exposed(PositionOfLexer);
};
template struct ExposeMember<LexerOfParser, &StreamParser::m_lexer>;
template struct ExposeMember<KeptTextOfLexer, &StreamLexer::token_string>;
template struct ExposeMember<PositionOfLexer, &StreamLexer::position>;

class EventParser final : public nlohmann::json_sax<Json> {
 public:
  EventParser(JsonEvents& events, PreparedText& text) : events_(events), text_(text) {}

  bool null() override {
    events_.scalar(JsonToken{});
    return true;
  }
  bool boolean(bool b) override {
    events_.scalar(JsonToken{Kind::Bool, b, {}});
    return true;
  }
  bool number_integer(number_integer_t) override { return number(); }
  bool number_unsigned(number_unsigned_t) override { return number(); }
  bool number_float(number_float_t, const string_t&) override { return number(); }
  bool string(string_t& s) override {
    events_.scalar(JsonToken{Kind::String, false, s});
    return true;
  }
  bool binary(binary_t&) override {
    events_.scalar(JsonToken{});
    return true;
  }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    events_.key(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = parseErrorMessage(ex.what());
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool number() {
    events_.scalar(JsonToken{Kind::Number, false, text_.takeNumber()});
    return true;
  }
  bool open(bool object) {
    if (depth_ >= kMaxJsonDepth) {
      error_ = nestingMessage();
      return false;
    }
    ++depth_;
    events_.open(object);
    return true;
  }
  bool close() {
    --depth_;
    events_.close();
    return true;
  }

  JsonEvents& events_;
  PreparedText& text_;
  size_t depth_ = 0;
  std::string error_;
};

}  // namespace

Status parseJsonEvents(JsonSource& source, JsonEvents& events) {
  PreparedText text(source);
  EventParser handler(events, text);
  // The parser reads its first token as it is made, before the lexer can be reached: white space
  // before it is skipped here, and counted into the lexer's position so that messages place
  // faults where they are in the text.
  const PreparedText::Skipped skipped = text.skipLeadingSpace();
  try {
    StreamParser parser(
        nlohmann::detail::input_adapter(PreparedIterator{&text}, PreparedIterator{&text}));
    StreamLexer& lexer = parser.*exposed(LexerOfParser{});
    text.dropWhatTheLexerKeeps(&(lexer.*exposed(KeptTextOfLexer{})));
    nlohmann::detail::position_t& position = lexer.*exposed(PositionOfLexer{});
    if (position.lines_read == 0) position.chars_read_current_line += skipped.charsOnLastLine;
    position.lines_read += skipped.lines;
    position.chars_read_total += skipped.chars;
    parser.sax_parse(&handler, true);
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("cannot parse JSON: ") + e.what());
  }
  if (!handler.error().empty()) return Error(handler.error());
  return ok();
}

JsonStreamDecoder::Slot JsonStreamDecoder::nextSlot() {
  if (frames_.empty()) {
    if (rootTaken_) return Slot{};
    rootTaken_ = true;
    return root_;
  }
  Frame& frame = frames_.back();
  if (frame.ops->item != nullptr) return frame.ops->item(*this, frame);
  Slot slot = frame.pending;
  frame.pending = Slot{};
  return slot;
}

void JsonStreamDecoder::valueDone() {
  if (frames_.empty()) return;
  Frame& frame = frames_.back();
  if (frame.ops != nullptr && frame.ops->itemDone != nullptr) frame.ops->itemDone(*this, frame);
}

void JsonStreamDecoder::scalar(const JsonToken& token) {
  if (!tree_.empty()) {
    JsonNode node;
    node.kind = token.kind;
    node.boolean = token.boolean;
    node.text = token.text;
    return treeAdd(std::move(node));
  }
  if (skipping()) return;
  const Slot slot = nextSlot();
  if (slot.ops != nullptr) slot.ops->scalar(*this, slot, token);
  valueDone();
}

void JsonStreamDecoder::open(bool object) {
  if (!tree_.empty()) {
    tree_.emplace_back().kind = object ? Kind::Object : Kind::Array;
    treeKeys_.emplace_back();
    return;
  }
  if (skipping()) return skip();
  const Slot slot = nextSlot();
  if (slot.ops == nullptr) return skip();
  slot.ops->open(*this, slot, object);
}

void JsonStreamDecoder::key(std::string_view key) {
  if (!tree_.empty()) {
    treeKeys_.back().assign(key);
    return;
  }
  if (skipping()) return;
  Frame& frame = frames_.back();
  if (frame.ops->key != nullptr) frame.pending = frame.ops->key(*this, frame, key);
}

void JsonStreamDecoder::close() {
  if (!tree_.empty()) {
    JsonNode node = std::move(tree_.back());
    tree_.pop_back();
    treeKeys_.pop_back();
    return treeAdd(std::move(node));
  }
  frames_.pop_back();
  valueDone();
}

void JsonStreamDecoder::startTree(const Slot& slot, bool object) {
  treeSlot_ = slot;
  tree_.emplace_back().kind = object ? Kind::Object : Kind::Array;
  treeKeys_.emplace_back();
}

void JsonStreamDecoder::treeAdd(JsonNode node) {
  if (tree_.empty()) {
    treeSlot_.ops->tree(*this, treeSlot_, node);
    treeSlot_ = Slot{};
    return valueDone();
  }
  JsonNode& parent = tree_.back();
  if (parent.kind == Kind::Array) {
    parent.items.push_back(std::move(node));
  } else {
    parent.members.emplace_back(std::move(treeKeys_.back()), std::move(node));
  }
}

}  // namespace orvel::codec::detail
