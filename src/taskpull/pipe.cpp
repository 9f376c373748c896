#include "taskpull/pipe.hpp"

#include <algorithm>

namespace orvel::taskpull {

BodyPipe::BodyPipe() {
  channel_.forEachSlot([](std::string& block) { block.reserve(kBlockSize); });
}

void BodyPipe::write(std::string_view data) {
  while (!data.empty()) {
    if (channel_.receivingStopped()) return;
    if (filling_ == nullptr) {
      filling_ = channel_.acquire();
      if (filling_ == nullptr) return;
      filling_->clear();
    }
    const size_t take = std::min(kBlockSize - filling_->size(), data.size());
    filling_->append(data.data(), take);
    data.remove_prefix(take);
    if (filling_->size() == kBlockSize) {
      channel_.send();
      filling_ = nullptr;
    }
  }
}

void BodyPipe::close() {
  if (filling_ != nullptr && !filling_->empty()) channel_.send();
  filling_ = nullptr;
  channel_.close();
}

std::string_view BodyPipe::next() {
  const std::string* block = channel_.receive();
  if (block == nullptr) return {};
  return *block;
}

}  // namespace orvel::taskpull
