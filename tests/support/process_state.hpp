#pragma once
// Guards over the state of this test process that in-process tests change: environment variables
// and the file-creation mask. Each puts back what it found, so that one test's settings never
// leak into the next test of the same program.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvel::testing {

// Sets and unsets environment variables; the destructor restores every one as it was, the last
// change first.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::string& value) { set(name, value); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void save(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sets the process umask for the guard's lifetime and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The process umask, left as it is.
mode_t currentUmask();

}  // namespace orvel::testing
