// acctmig: converts the user file from the old to the current record layout.
#include "acctmig/converter.hpp"

int main() { return acctmig::run(); }
