#pragma once

namespace tarnwell {

// The process entry: parses the command line, runs one subcommand and gives
// the exit status.
int entry(int argc, char** argv);

}  // namespace tarnwell
