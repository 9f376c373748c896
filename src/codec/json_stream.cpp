#include "codec/json_stream.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace orvel::codec::detail {

namespace {

using Kind = JsonNode::Kind;

// A text read over the one its place held. The place mostly held a text of a record of the same
// shape, about as long: resizing it then allocates nothing, and a few bytes are copied in line
// rather than by memcpy.
void setText(std::string& place, std::string_view text) {
  if (text.size() > 64) {
    place.assign(text);
    return;
  }
  place.resize(text.size());
  base::bytes::copyShort(place.data(), text.data(), text.size());
}

}  // namespace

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
  if (token.kind == Kind::String && !frames_.empty()) {
    // Texts, most of the values of an answer, are put in place here: through the frame's and
    // the member's operations each cost several times its copy.
    Frame& frame = frames_.back();
    if (frame.ops == &ListFrame<std::string>::kOps) {
      auto& list = *static_cast<std::vector<std::string>*>(frame.target);
      const size_t k = frame.next++;
      std::string& place = k < list.size() ? list[k] : list.emplace_back();
      return setText(place, token.text);
    }
    if (frame.ops->item == nullptr && frame.pending.ops == &StreamOps<std::string>::kOps) {
      auto& place = *static_cast<std::string*>(frame.pending.target);
      frame.pending = Slot{};
      setText(place, token.text);
      return valueDone();
    }
  }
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
  if (frame.ops->key != nullptr) frame.ops->key(*this, frame, key);
}

void JsonStreamDecoder::close() {
  if (!tree_.empty()) {
    JsonNode node = std::move(tree_.back());
    tree_.pop_back();
    treeKeys_.pop_back();
    return treeAdd(std::move(node));
  }
  Frame& frame = frames_.back();
  if (frame.ops != nullptr && frame.ops->close != nullptr) frame.ops->close(*this, frame);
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
