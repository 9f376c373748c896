#pragma once
// The JSON text as its parser reads it: pieces of the source, made valid UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

#include "codec/json_source.hpp"

namespace orvel::codec::detail {

// The pieces of the source with every byte that is not part of valid UTF-8 replaced by U+FFFD. A
// sequence cut between two pieces is joined first. A piece that needs nothing replaced is handed
// on as it is.
class ValidPieces {
 public:
  explicit ValidPieces(JsonSource& source) : source_(source) {}

  // The next piece, valid until the next call; empty at the end of the text.
  std::string_view next();

 private:
  void repair(std::string_view data, bool last);

  JsonSource& source_;
  bool ended_ = false;
  std::string fixed_;
  std::string joined_;
  char carried_[4] = {};
  size_t carry_ = 0;
};

}  // namespace orvel::codec::detail
