#include "taskpull/pipe.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace orvel::taskpull {

BodyPipe::BodyPipe() {
  channel_.forEachSlot([](Block& block) { block.bytes.reserve(kBlockSize); });
}

void BodyPipe::write(std::string_view data) {
  while (!data.empty()) {
    if (channel_.receivingStopped()) return;
    if (filling_ == nullptr) {
      filling_ = channel_.acquire();
      if (filling_ == nullptr) return;
      filling_->bytes.clear();
    }
    const size_t take = std::min(kBlockSize - filling_->bytes.size(), data.size());
    filling_->bytes.append(data.data(), take);
    data.remove_prefix(take);
    if (filling_->bytes.size() == kBlockSize) send();
  }
}

// The block is looked over for the reader here, on the transfer's thread, which mostly waits for
// the network, rather than on the reader's.
void BodyPipe::send() {
  filling_->validUtf8 = base::validUtf8Length(filling_->bytes) == filling_->bytes.size();
  channel_.send();
  filling_ = nullptr;
}

void BodyPipe::close() {
  if (filling_ != nullptr && !filling_->bytes.empty()) send();
  filling_ = nullptr;
  channel_.close();
}

std::string_view BodyPipe::next() {
  reading_ = channel_.receive();
  if (reading_ == nullptr) return {};
  return reading_->bytes;
}

bool BodyPipe::pieceIsValidUtf8() const { return reading_ != nullptr && reading_->validUtf8; }

}  // namespace orvel::taskpull
