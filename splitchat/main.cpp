// splitchat: the split-screen chat door; one copy per line, started by the mailbox.
#include "platform/cli/cli.hpp"
#include "splitchat/splitchat.hpp"

int main(int argc, char** argv) {
    if (cli::answer_standard_options(
            argc, argv,
            {"splitchat", "splitchat PORT NUMMER SWAPPFAD LINIE ZEILEN NAME...",
             "Split-screen chat of up to four callers on lines 1 to 4: one window per participant, "
             "the text exchanged through SWAPPFAD/ch_swap.krl. PORT is the line's COM port "
             "(ORBIT_COM<n>), NUMMER is ignored, ZEILEN the screen rows (1 to 50)."}))
        return 0;
    return splitchat::run(argc, argv);
}
