// ansiview: looks through ANSI screens that match a filter and deletes the unwanted ones.
#include "ansiview/viewer.hpp"
#include "platform/cli/cli.hpp"

int main(int argc, char** argv) {
    if (cli::answer_standard_options(argc, argv,
                                     {"ansiview", "ansiview",
                                      "Fragt nach einem Dateifilter und zeigt jedes passende ANSI-Bild; eine Taste "
                                      "zeigt das nächste, Backspace löscht die Datei, ESC beendet."}))
        return 0;
    return ansiview::run();
}
