// The standard options every program answers before it does any work: --help and --version.
#pragma once

namespace cli {

// What a program says of itself. `usage` is one or more lines of how it is called; `summary`
// says in a sentence or two what it does. Both are plain UTF-8 text.
struct about {
    const char* name;
    const char* usage;
    const char* summary;
};

// When the command line is exactly one of "--help" or "--version", prints the answer to
// standard output and returns true: the caller then ends with exit code 0 and touches nothing.
// Any other command line (including one of these words beside other arguments) returns false,
// so the program behaves exactly as it always did.
bool answer_standard_options(int argc, char** argv, const about& program);

// The suite's version, as "--version" prints it.
const char* version();

}  // namespace cli
