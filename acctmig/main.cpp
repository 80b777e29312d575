// acctmig: converts the user file from the old to the current record layout.
#include "acctmig/converter.hpp"
#include "platform/cli/cli.hpp"
#include "platform/cli/path_only.hpp"

int main(int argc, char** argv) {
    const cli::about about{"acctmig", "acctmig",
                           "Wandelt die Benutzerdatei vom alten ins neue Format: liest f:\\mail\\users.bak\n"
                           "(ORBIT_ACCTMIG_SOURCE) und ersetzt f:\\mail\\users.dat (ORBIT_ACCTMIG_TARGET)."};
    if (cli::answer_standard_options(argc, argv, about)) return 0;
    if (auto refused = cli::answer_path_only(argc, argv, about)) return *refused;
    return acctmig::run();
}
