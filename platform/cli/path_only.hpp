// The one option of the programs whose command line is at most a path: -h; any other word
// beginning with "-" is refused before the program touches anything.
#pragma once

#include <optional>

#include "platform/cli/cli.hpp"

namespace cli {

// Answers a command line of these programs before they do any work, after
// answer_standard_options: "-h" alone prints the help as "--help" does (exit code 0); any word
// that begins with "-" (including "-h" or "--help" beside other words) prints the usage and a
// hint on standard error (exit code 2). Returns nothing when the program should run as always.
// A path that really begins with "-" is given as "./-name".
std::optional<int> answer_path_only(int argc, char** argv, const about& program);

}  // namespace cli
