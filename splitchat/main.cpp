// splitchat: the split-screen chat door; one copy per line, started by the mailbox.
#include "platform/cli/cli.hpp"
#include "splitchat/splitchat.hpp"

int main(int argc, char** argv) {
    if (cli::answer_standard_options(
            argc, argv,
            {"splitchat", "splitchat PORT NUMMER SWAPPFAD LINIE ZEILEN NAME...",
             "Chat von bis zu vier Anrufern der Leitungen 1 bis 4 auf geteiltem Bildschirm: ein\n"
             "Fenster je Teilnehmer, der Text geht über SWAPPFAD/ch_swap.krl. PORT ist der COM-Port\n"
             "der Leitung (ORBIT_COM<n>), NUMMER wird nicht benutzt, ZEILEN sind die Bildschirmzeilen\n"
             "(1 bis 50)."}))
        return 0;
    return splitchat::run(argc, argv);
}
