// userexport: exports the users of users.dat into the address manager's file users.krt.
#include "platform/cli/cli.hpp"
#include "platform/cli/path_only.hpp"
#include "userexport/exporter.hpp"

int main(int argc, char** argv) {
    const cli::about about{"userexport", "userexport",
                           "Schreibt die Benutzer aus users.dat (ORBIT_USEREXPORT_SOURCE) als Karten der\n"
                           "Adressverwaltung nach users.krt (ORBIT_USEREXPORT_TARGET), beide im aktuellen\n"
                           "Verzeichnis."};
    if (cli::answer_standard_options(argc, argv, about)) return 0;
    if (auto refused = cli::answer_path_only(argc, argv, about)) return *refused;
    return userexport::run();
}
