// userexport: exports the users of users.dat into the address manager's file users.krt.
#include "platform/cli/cli.hpp"
#include "userexport/exporter.hpp"

int main(int argc, char** argv) {
    if (cli::answer_standard_options(argc, argv,
                                     {"userexport", "userexport",
                                      "Schreibt die Benutzer aus users.dat (ORBIT_USEREXPORT_SOURCE) als Karten der\n"
                                      "Adressverwaltung nach users.krt (ORBIT_USEREXPORT_TARGET), beide im aktuellen\n"
                                      "Verzeichnis."}))
        return 0;
    return userexport::run();
}
