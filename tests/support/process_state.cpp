/*
 * Records a variable's earlier value before each change and replays the records backwards on
 * destruction; the umask guard keeps just one old value.
 */
#include "support/process_state.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace orvel::testing {

ScopedEnv::~ScopedEnv() {
  // A variable changed twice has two records. Going backwards writes the older one last, so the
  // value from before the guard wins.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::save(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
}

ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}

ScopedUmask::~ScopedUmask() { ::umask(old_); }

mode_t currentUmask() {
  // umask can only be read by setting it; the old value goes straight back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace orvel::testing
