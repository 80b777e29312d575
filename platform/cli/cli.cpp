// The standard options --help and --version, answered the same way by every program.
#include "platform/cli/cli.hpp"

#include <cstdio>
#include <cstring>

namespace cli {

const char* version() { return ORBIT_VERSION; }

bool answer_standard_options(int argc, char** argv, const about& program) {
    if (argc != 2 || argv[1] == nullptr) return false;
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s (Orbit-Werkzeuge) %s\n", program.name, version());
    } else if (std::strcmp(argv[1], "--help") == 0) {
        std::printf(
            "Aufruf: %s\n\n%s\n\n"
            "  --help     diese Hilfe zeigen\n"
            "  --version  die Version zeigen\n",
            program.usage, program.summary);
    } else {
        return false;
    }
    std::fflush(stdout);
    return true;
}

}  // namespace cli
