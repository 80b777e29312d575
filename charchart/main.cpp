// charchart: lists the 256 character codes of the PC with their glyphs.
#include "charchart/chart.hpp"
#include "platform/cli/cli.hpp"

int main(int argc, char** argv) {
    if (cli::answer_standard_options(argc, argv,
                                     {"charchart", "charchart",
                                      "Zeigt die 256 Zeichen des PC-Zeichensatzes mit ihren Nummern, eines pro "
                                      "Zeile."}))
        return 0;
    charchart::show_chart();
    return 0;
}
