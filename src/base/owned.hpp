#pragma once
// The one way a handle is owned.
//
// A handle of a C library (libcurl, OpenSSL, libgit2, libssh2): a unique_ptr whose deleter calls
// the library's own release function, and never with a null handle.
//
//   using Easy = base::Owned<CURL, curl_easy_cleanup>;
//   Easy easy(curl_easy_init());
//
// A file descriptor: UniqueFd, closed when its owner goes.
//
//   base::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) return systemError("open", path, errno);

#include <memory>

namespace orvel::base {

template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T* handle) const {
    if (handle != nullptr) Release(handle);
  }
};

template <class T, auto Release>
using Owned = std::unique_ptr<T, Releaser<Release>>;

// An open file descriptor (or none: a negative number, as open() returns on failure). Going out
// of scope closes it and ignores what close says, which is right for a file that was only read;
// a file that was written calls close() and looks at the answer, since a failed close may be the
// only report of a lost write.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd = -1) noexcept;
  // Closes the descriptor now: 0, or the errno of the failed close. The descriptor is gone either
  // way (Linux releases it even when close fails), so it is never closed twice.
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace orvel::base
