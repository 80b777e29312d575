// The move of the user file from the old record layout to the current one.
#pragma once

#include <string>

#include "formats/user.hpp"

namespace acctmig {

// Where the old records come from and where the new ones go: DOS paths, changeable through
// ORBIT_ACCTMIG_SOURCE and ORBIT_ACCTMIG_TARGET.
constexpr const char* default_source = "f:\\mail\\users.bak";
constexpr const char* default_target = "f:\\mail\\users.dat";

std::string source_path();
std::string target_path();

// One old record as a current one. The board names and tagged entries of the old layout mean
// nothing to the current mailbox, so the user starts with a clean scan state in area 1.
void convert(const formats::ouser_typ& old, formats::nuser_typ& now);

// The whole program; answers the exit code.
int run();

}  // namespace acctmig
