#pragma once
// The multipart upload of a file: its one part read piece by piece as libcurl asks for it, never
// held whole in memory.

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace orvel::net::detail {

// The file part of an upload, read piece by piece as libcurl asks for it.
struct FileSource {
  int fd = -1;
  uint64_t size = 0;
  uint64_t offset = 0;
  std::string readError;

  static size_t read(char* buffer, size_t size, size_t nitems, void* arg) {
    auto* self = static_cast<FileSource*>(arg);
    uint64_t left = self->size - self->offset;
    size_t want = size * nitems;
    if (left < want) want = static_cast<size_t>(left);
    if (want == 0) return 0;
    ssize_t got;
    do {
      got = pread(self->fd, buffer, want, static_cast<off_t>(self->offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      self->readError = std::string("read file: ") + std::strerror(errno);
      return CURL_READFUNC_ABORT;
    }
    if (got == 0) {
      self->readError = "read file: file shorter than announced";
      return CURL_READFUNC_ABORT;
    }
    self->offset += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }

  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* self = static_cast<FileSource*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > self->size) {
      return CURL_SEEKFUNC_FAIL;
    }
    self->offset = static_cast<uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

struct Upload {
  std::string fieldName;
  std::string fileName;
  int fd = -1;
  uint64_t size = 0;
};

}  // namespace orvel::net::detail
