#pragma once
// Temporary files that a killed run left behind. SIGKILL, the OOM killer or a power cut give a
// writer no chance to remove its temporary file; the next write of the same target does. A live
// writer holds a lock on its temporary file for as long as it is open, so a file whose lock can be
// taken belongs to nobody.

#include <string>
#include <string_view>

namespace orvel::base {

// The temporary name of a target's replacement: ".<name>.tmp-" and suffix.
std::string temporaryName(std::string_view name, std::string_view suffix);

// Removes the temporary files of target that nobody holds: exactly the names temporaryName
// gives for its name, regular files of this user only, never through a link. Nothing is
// reported: what cannot be looked at or removed stays.
void removeLeftoverTemporaries(const std::string& target);

// Takes the lock that tells a live writer's temporary file (fd, at path) from a leftover, and
// makes sure the name still leads to that file: false when a cleaner removed it before the lock
// was taken, and the writer must make another.
bool holdTemporary(int fd, const std::string& path);

}  // namespace orvel::base
