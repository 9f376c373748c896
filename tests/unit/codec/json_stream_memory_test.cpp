// Streamed JSON reading holds no more than about a piece of the text, whatever lies between
// values or between the members of one record.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "codec/json_stream.hpp"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's runtime; GCC installs no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "unit/codec/records.hpp"

namespace codectest {
namespace {

using orvel::codec::readJsonList;

// Heap memory in use by this process.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// A text made while it is read, in pieces of 64 KiB: head, then pattern over and over for about
// size bytes, then tail. Records the most heap memory in use whenever a piece is asked for.
class GeneratedSource final : public orvel::codec::JsonSource {
 public:
  GeneratedSource(std::string head, const std::string& pattern, size_t size, std::string tail)
      : head_(std::move(head)), tail_(std::move(tail)), pieces_(size / kPiece) {
    while (piece_.size() + pattern.size() <= kPiece) piece_ += pattern;
    baseline_ = heapInUse();
  }

  std::string_view next() override {
    peak_ = std::max(peak_, heapInUse());
    switch (stage_) {
      case 0:
        stage_ = 1;
        // An empty piece would end the text.
        if (!head_.empty()) return head_;
        [[fallthrough]];
      case 1:
        if (sent_ < pieces_) {
          ++sent_;
          return piece_;
        }
        stage_ = 2;
        return tail_;
      default:
        return {};
    }
  }
  // The most heap memory the read took beyond what was in use when the source was made.
  size_t growth() const { return peak_ > baseline_ ? peak_ - baseline_ : 0; }

 private:
  static constexpr size_t kPiece = 64 * 1024;
  std::string head_;
  std::string tail_;
  std::string piece_;
  size_t pieces_;
  size_t sent_ = 0;
  int stage_ = 0;
  size_t baseline_ = 0;
  size_t peak_ = 0;
};

// Whatever lies between values, or between the members of one record, the reader holds no more
// than about a piece of the text: white space or empty records do not pile up anywhere.
TEST(JsonStream, MemoryDoesNotGrowWithWhatLiesBetweenValues) {
  constexpr size_t kBound = 4 << 20;
  struct Case {
    const char* name;
    std::string head;
    std::string pattern;
    size_t size;
    std::string tail;
    size_t items;
  };
  const Case cases[] = {
      {"spaces in the list", "[", " ", 16 << 20, "]", 0},
      {"lines in the list", "[", "\r\n", 16 << 20, "]", 0},
      {"spaces before the list", "", " ", 16 << 20, "[{}]", 1},
      {"spaces inside one record", R"([{"uuid":"a")", " ", 16 << 20, "}]", 1},
      // A piece of 64 KiB holds 21845 records; the last one ends the list.
      {"empty records", "[", "{},", 6 << 20, "{}]", (6 << 20) / (64 * 1024) * 21845 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeneratedSource source(c.head, c.pattern, c.size, c.tail);
    size_t items = 0;
    const auto listed = readJsonList<Schedule>(source, [&](const Schedule&) { ++items; });
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    EXPECT_EQ(items, c.items);
    EXPECT_LT(source.growth(), kBound) << "bytes in use beyond the start";
  }
}

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's runtime; GCC installs no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

}  // namespace
}  // namespace codectest
