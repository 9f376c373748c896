#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "utils/git.hpp"

extern char** environ;

namespace orvel::utils {
namespace {

constexpr const char* kNoGit = "git does not exist";

// Our environment without ACCESS_TOKEN. The probe runs whatever `git` comes first in the search
// path; the token is the repository password and no program of the user's needs it from us.
std::vector<char*> environmentForChildren() {
  std::vector<char*> kept;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "ACCESS_TOKEN=", std::strlen("ACCESS_TOKEN=")) != 0) {
      kept.push_back(*entry);
    }
  }
  kept.push_back(nullptr);
  return kept;
}

}  // namespace

Status FindGit() {
  // Our own output first, so nothing of it can end up after the child's.
  std::fflush(stdout);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return Error(kNoGit);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  char program[] = "git";
  char* argv[] = {program, nullptr};
  std::vector<char*> env = environmentForChildren();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error(kNoGit);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error(kNoGit);
  }
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1)) return ok();
  return Error(kNoGit);
}

}  // namespace orvel::utils
