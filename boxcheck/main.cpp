// boxcheck: checks every data file of a box and repairs what has one right answer.
#include "boxcheck/boxcheck.hpp"
#include "platform/cli/cli.hpp"

int main(int argc, char** argv) {
    if (cli::answer_standard_options(argc, argv,
                                     {"boxcheck", "boxcheck [--repair] [--quiet] VERZEICHNIS...",
                                      "Prüft die Datendateien einer Box (Nachrichten, Dateibereiche, Userdateien,\n"
                                      "Chat, Board) und repariert mit --repair, was nur eine richtige Lösung hat."}))
        return 0;
    return boxcheck::run(argc, argv);
}
