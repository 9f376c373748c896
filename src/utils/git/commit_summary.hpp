#pragma once
// The HEAD commit after a clone or an update, and the lines that describe it.

#include <git2.h>

#include <string>

#include "base/error.hpp"
#include "utils/git/common.hpp"

namespace orvel::utils::git {

Result<Object> headCommit(git_repository* repo);

// "commit <hash>", "Author: ...", "Date:   ..." in the author's own offset, an empty line, the
// message indented by four spaces, and two line ends.
std::string commitSummary(const git_commit* commit);

}  // namespace orvel::utils::git
