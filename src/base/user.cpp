/*
 * Looks up the real uid of the process in the user database and falls back to HOME and USER when
 * that yields no entry.
 */
#include "base/user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace orvel::base {

Result<User> currentUser() {
  const uid_t uid = ::getuid();
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = 0;
  // ERANGE means the entry did not fit, so buf doubles from 16384 until it does. The strings in pw
  // point into buf and are copied out below.
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (rc == 0 && found != nullptr) {
    return User{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
  }
  // Not in the user database (a container with an arbitrary uid): fall back to the environment.
  const char* home = std::getenv("HOME");
  const char* name = std::getenv("USER");
  if (home != nullptr && *home != '\0') {
    return User{name ? name : std::to_string(uid), home};
  }
  if (rc != 0)
    return Error(std::string("user: lookup userid ") + std::to_string(uid) + ": " +
                 std::strerror(rc));
  return Error("user: unknown userid " + std::to_string(uid));
}

}  // namespace orvel::base
