#include "codec/json_pieces.hpp"

#include <cstring>

#include "base/text.hpp"

namespace orvel::codec::detail {
namespace {

// Bytes that the UTF-8 sequence starting with lead claims; 1 for a byte that starts none.
size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

}  // namespace

std::string_view ValidPieces::next() {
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

void ValidPieces::repair(std::string_view data, bool last) {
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

}  // namespace orvel::codec::detail
