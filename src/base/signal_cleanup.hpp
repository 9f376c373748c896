#pragma once
// A temporary file that a write has in progress is removed when SIGINT, SIGTERM, SIGHUP or
// SIGQUIT ends the process, so that an interrupted run leaves nothing behind; the process then
// ends by that signal as it would have without us. The handlers stand only while at least one file
// is registered. The dispositions found before are put back afterwards (a prompt may have set its
// own), and a signal that was ignored stays ignored.

namespace orvel::base {

// Registers a path (copied) to be removed on those signals. Returns the registration's number,
// or -1 when none is left or the path is too long: that file is then simply not removed.
int removeOnSignal(const char* path);

// Ends a registration (-1 does nothing). Call it before the file is removed or renamed.
void keepOnSignal(int registration);

}  // namespace orvel::base
