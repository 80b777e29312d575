// One run of the indexer over a message base directory.
#pragma once

#include <string>

namespace hdrtab {

// Rebuilds mails.idx in the directory (CP437, as typed by the sysop) and answers the exit code.
int rebuild_index(std::string s1);

// The whole program: title, argument check, run.
int run(int argc, char** argv);

}  // namespace hdrtab
