// One run of the indexer over a message base directory.
#pragma once

#include <string>

#include "units/msgbase/indexer.hpp"

namespace hdrtab {

// Rebuilds mails.idx in the directory (CP437, as typed by the sysop) and answers the exit code.
using msgbase::rebuild_index;

// The whole program: title, argument check, run.
int run(int argc, char** argv);

}  // namespace hdrtab
