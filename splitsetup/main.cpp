// splitsetup: prepares the split chatter's swap file.
#include "platform/cli/cli.hpp"
#include "platform/cli/path_only.hpp"
#include "splitsetup/setup.hpp"

// Passes the arguments through two checks that can each end the program, before splitsetup::run
// replaces the swap file.
int main(int argc, char** argv) {
    const cli::about about{"splitsetup", "splitsetup [SWAPPFAD]",
                           "Legt SWAPPFAD/ch_swap.krl, die Austauschdatei des Splitchatters, an oder leert sie\n"
                           "(40180 Null-Bytes). Ohne Argument fragt es nach dem Pfad. Der Pfad steht so, wie er\n"
                           "ist, vor dem Dateinamen, endet also mit einem Trennzeichen."};
    if (cli::answer_standard_options(argc, argv, about)) return 0;
    // Tests whether a code is present, not its value, so a code of 0 also ends here.
    if (auto refused = cli::answer_path_only(argc, argv, about)) return *refused;
    return splitsetup::run(argc, argv);
}
