#pragma once
// The entry point's work: options, run parameters, the command table and the exit status.

namespace orvel {

int runApp(int argc, char** argv);

}  // namespace orvel
