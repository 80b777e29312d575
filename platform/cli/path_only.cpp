// -h and the refusal of unknown options, for the programs that take at most a path.
#include "platform/cli/path_only.hpp"

#include <cstdio>
#include <cstring>

namespace cli {

std::optional<int> answer_path_only(int argc, char** argv, const about& program) {
    if (argc == 2 && argv[1] != nullptr && std::strcmp(argv[1], "-h") == 0) {
        char help[] = "--help";
        char* as_help[] = {argv[0], help, nullptr};
        answer_standard_options(2, as_help, program);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr || argv[i][0] != '-') continue;
        std::fprintf(stderr,
                     "%s: unknown option \"%s\" (this program takes no options; a path that begins "
                     "with \"-\" is written as \"./%s\")\nAufruf: %s\n",
                     program.name, argv[i], argv[i], program.usage);
        std::fflush(stderr);
        return 2;
    }
    return std::nullopt;
}

}  // namespace cli
