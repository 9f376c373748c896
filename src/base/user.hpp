#pragma once
// The current operating-system user, from the user database first and the environment second.

#include <string>

#include "base/error.hpp"

namespace orvel::base {

struct User {
  std::string name;
  std::string home;
};

Result<User> currentUser();

}  // namespace orvel::base
