// A data file written beside the one it replaces and put in its place only when it is complete.
#pragma once

#include <string>
#include <string_view>

#include "platform/dos/dos.hpp"

namespace new_file {

struct replacement {
    std::string target;          // the file the mailbox expects
    std::string temp;            // where the new one grows until it is complete
    dos::handle h = 0;           // the new file, open for writing
    dos::handle guard = 0;       // the old target, held open as a create would hold it
    dos::run_lock lock;          // no other run replaces a file in the target's directory meanwhile
    bool guarded = false;
    bool open = false;
    bool other_run = false;      // begin found another run replacing a file in the directory
};

// Claims the target as creating it would (a read-only target or one another opener holds is
// refused) and creates the new file beside it under a name of this run's own. When another run
// of ours is replacing a file in that directory, nothing is touched and `other_run` is set. Scratch files that killed runs left there are removed first.
dos::status begin(std::string_view target, replacement& f);

// Puts the complete new file in the target's place.
dos::status finish(replacement& f);

// Drops the new file; the target stays as it was.
void abandon(replacement& f);

}  // namespace new_file
