// splitsetup: prepares the split chatter's swap file.
#include "platform/cli/cli.hpp"
#include "splitsetup/setup.hpp"

int main(int argc, char** argv) {
    if (cli::answer_standard_options(
            argc, argv,
            {"splitsetup", "splitsetup [SWAPPFAD]",
             "Legt SWAPPFAD/ch_swap.krl, die Austauschdatei des Splitchatters, an oder leert sie\n"
             "(40180 Null-Bytes). Ohne Argument fragt es nach dem Pfad. Der Pfad steht so, wie er\n"
             "ist, vor dem Dateinamen, endet also mit einem Trennzeichen."}))
        return 0;
    return splitsetup::run(argc, argv);
}
