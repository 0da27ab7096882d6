#pragma once
// The command line of vexol-run: options that map one to one onto
// InitOptions, then the program to run and its arguments.

#include <string>
#include <variant>
#include <vector>

#include "vexol/options.h"

namespace vexol::inject {

struct RunCommand {
    InitOptions options;               // log_path holds the unexpanded template
    std::vector<std::string> program;  // PROGRAM and its arguments
    bool help = false;                 // --help: print the usage, run nothing
    // --app / --log were given: every process of the tree uses them. Else
    // each process names its records and its file set after its own program
    // (a wrapper's exec'd child is not the wrapper).
    bool appGiven = false;
    bool logGiven = false;
};

// The options handed over to the program's processes: those of the
// command, with the app name and log path left for each process to fill in
// from its own program unless they were given.
InitOptions handedOverOptions(const RunCommand& command);

// A message saying what is wrong with the command line.
struct UsageError {
    std::string message;
};

// Parses the arguments after the command name. `getenv` looks variables of
// the launcher's environment up (for checking %q{NAME} values; null: unset).
std::variant<RunCommand, UsageError> parseRunArguments(const std::vector<std::string>& args,
                                                      const char* (*getenv)(const char*));

// The usage text (ends with a newline).
std::string runUsage();

}  // namespace vexol::inject
