// splitsetup: prepares the split chatter's swap file.
#include "platform/cli/cli.hpp"
#include "splitsetup/setup.hpp"

int main(int argc, char** argv) {
    if (cli::answer_standard_options(
            argc, argv,
            {"splitsetup", "splitsetup [SWAPPFAD]",
             "Creates or empties SWAPPFAD/ch_swap.krl, the swap file of the split chatter "
             "(40180 zero bytes). Without an argument it asks for the path. The path is put in "
             "front of the file name as it is, so it ends with a separator."}))
        return 0;
    return splitsetup::run(argc, argv);
}
