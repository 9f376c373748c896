#pragma once
// The one way a handle of a C library (libcurl, OpenSSL, libgit2, libssh2) is owned: a unique_ptr
// whose deleter calls the library's own release function, and never with a null handle.
//
//   using Easy = base::Owned<CURL, curl_easy_cleanup>;
//   Easy easy(curl_easy_init());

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

}  // namespace orvel::base
