#pragma once
// Where the JSON reader's text comes from: a source hands it out in pieces.

#include <cstddef>
#include <string_view>

namespace orvel::codec {

// Where the text comes from.
class JsonSource {
 public:
  // The next piece of the text, valid until the next call; an empty view marks the end.
  virtual std::string_view next() = 0;
  // Whether the piece last handed out is known to be valid UTF-8 that ends with a whole sequence,
  // as a source that has already looked at it can tell.
  virtual bool pieceIsValidUtf8() const { return false; }

 protected:
  ~JsonSource() = default;
};

// A text in memory, handed out in pieces of at most pieceSize bytes.
class JsonTextSource final : public JsonSource {
 public:
  explicit JsonTextSource(std::string_view text, size_t pieceSize = std::string_view::npos)
      : rest_(text), pieceSize_(pieceSize == 0 ? 1 : pieceSize) {}

  std::string_view next() override {
    const std::string_view piece = rest_.substr(0, pieceSize_);
    rest_.remove_prefix(piece.size());
    return piece;
  }

 private:
  std::string_view rest_;
  size_t pieceSize_;
};

}  // namespace orvel::codec
