#pragma once
// The two halves of the JSON reader and what passes between them: the parser (json_syntax.cpp)
// reads the text and reports each value as an event; the decoder (json_stream.cpp) puts each one
// into its typed place, through the frames that json_stream.hpp makes for each type.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "codec/json.hpp"
#include "codec/json_source.hpp"
#include "codec/value.hpp"

namespace orvel::codec::detail {

class JsonStreamDecoder;

// Parses the whole text of source, handing what it finds to the decoder in document order; fails
// with readJson's messages on a syntax error or on nesting deeper than kMaxJsonDepth, and stops
// reading there.
Status parseJsonEvents(JsonSource& source, JsonStreamDecoder& events);

// Decodes the events into typed places, one frame per open object or list, following the rules
// of the decodeJson functions in json.hpp.
class JsonStreamDecoder final {
 public:
  struct Slot;
  // How one member type takes a value.
  struct SlotOps {
    void (*scalar)(JsonStreamDecoder&, const Slot&, const JsonToken&);
    // Must push exactly one frame (or start a tree) for the container just opened.
    void (*open)(JsonStreamDecoder&, const Slot&, bool object);
    // Free-form members: the whole value, once it is complete.
    void (*tree)(JsonStreamDecoder&, const Slot&, const JsonNode&);
  };
  // Where the next value goes; without ops it is ignored.
  struct Slot {
    const SlotOps* ops = nullptr;
    void* target = nullptr;
    JsonTarget t;
  };
  struct Frame;
  struct FrameOps {
    void (*key)(JsonStreamDecoder&, Frame&, std::string_view key);  // objects: sets pending
    Slot (*item)(JsonStreamDecoder&, Frame&);                       // lists
    void (*itemDone)(JsonStreamDecoder&, Frame&);                   // lists, optional
    void (*close)(JsonStreamDecoder&, Frame&);                      // optional
  };
  // An open object or list; without ops, one whose content is ignored.
  struct Frame {
    const FrameOps* ops = nullptr;
    void* target = nullptr;
    JsonTarget t;
    Slot pending;       // objects: the place of the value after the last key
    size_t next = 0;    // records: the field after the last one found; lists: items read
    uint64_t seen = 0;  // records: the fields found, by position
  };

  explicit JsonStreamDecoder(Slot root) : root_(root) { frames_.reserve(16); }

  JsonFaults& faults() { return faults_; }
  void push(const Frame& frame) { frames_.push_back(frame); }
  // Ignores the content of the container just opened.
  void skip() { frames_.push_back(Frame{}); }
  // Collects the container just opened as a tree for a free-form member.
  void startTree(const Slot& slot, bool object);

  // What the parser finds: a scalar, the start of an object or list, an object's key, the end of
  // the innermost open object or list.
  void scalar(const JsonToken& token);
  void open(bool object);
  void key(std::string_view key);
  void close();

 private:
  Slot nextSlot();
  void valueDone();
  bool skipping() const { return !frames_.empty() && frames_.back().ops == nullptr; }
  void treeAdd(JsonNode node);

  Slot root_;
  bool rootTaken_ = false;
  std::vector<Frame> frames_;
  JsonFaults faults_;
  // The free-form value being collected: open containers, and the key of each open object.
  Slot treeSlot_;
  std::vector<JsonNode> tree_;
  std::vector<std::string> treeKeys_;
};

}  // namespace orvel::codec::detail
