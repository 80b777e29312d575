// acctmig: converts the user file from the old to the current record layout.
#include "acctmig/converter.hpp"
#include "platform/cli/cli.hpp"

int main(int argc, char** argv) {
    if (cli::answer_standard_options(argc, argv,
                                     {"acctmig", "acctmig",
                                      "Wandelt die Benutzerdatei vom alten ins neue Format: liest f:\\mail\\users.bak\n"
                                      "(ORBIT_ACCTMIG_SOURCE) und ersetzt f:\\mail\\users.dat (ORBIT_ACCTMIG_TARGET)."}))
        return 0;
    return acctmig::run();
}
