/*
 * Counts the entries of a schedule file without loading it whole. FileSource reads the file in
 * blocks, which either feed a JSON parser that reports to TopLevelItems or are scanned for list
 * dashes. A failed read looks like the end of the input to both, so it is kept aside and checked
 * after counting.
 */
#include "taskpull/schedule_count.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/file.hpp"
#include "codec/json_stream.hpp"

namespace orvel::taskpull {

namespace {

class FileSource final : public codec::JsonSource {
 public:
  FileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::string_view next() override {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failure_ = base::systemError("read", path_, errno);
      return n > 0 ? std::string_view(buffer_, static_cast<size_t>(n)) : std::string_view();
    }
  }
  const std::optional<Error>& failure() const { return failure_; }

 private:
  int fd_;
  std::string path_;
  char buffer_[65536];
  std::optional<Error> failure_;
};

// Counts the values directly inside the outermost list.
class TopLevelItems final : public codec::detail::JsonEvents {
 public:
  void scalar(const codec::detail::JsonToken&) override { count_ += depth_ == 1; }
  // The depth is compared before it grows: in [{"a":1},5] the list opens at 0 and is not counted,
  // the object at 1 is, its inner 1 is not, and 5 is, which gives 2.
  void open(bool) override { count_ += depth_++ == 1; }
  void key(std::string_view) override {}
  void close() override { --depth_; }
  int32_t count() const { return count_; }

 private:
  int depth_ = 0;
  int32_t count_ = 0;
};

}  // namespace

Result<int32_t> countSchedules(const std::string& path, const std::string& format) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::systemError("open", path, errno);
  FileSource source(fd, path);
  int32_t count = 0;
  Status parsed = ok();
  if (format == "smach") {
    TopLevelItems items;
    parsed = codec::detail::parseJsonEvents(source, items);
    count = items.count();
  } else {
    // Kept across blocks, so that a dash at the start of one counts only after a newline that
    // ended the last.
    bool lineStart = true;
    for (std::string_view piece = source.next(); !piece.empty(); piece = source.next()) {
      for (size_t i = 0; i < piece.size(); ++i) {
        count += lineStart && piece[i] == '-';
        lineStart = piece[i] == '\n';
      }
    }
  }
  ::close(fd);
  // Comes before the parse result, because input cut short by a read error may fail to parse as
  // well.
  if (source.failure()) return *source.failure();
  if (!parsed) return parsed.error();
  return count;
}

}  // namespace orvel::taskpull
