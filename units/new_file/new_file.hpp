// A data file written beside the one it replaces and put in its place only when it is complete.
#pragma once

#include <string>
#include <string_view>

#include "platform/dos/dos.hpp"

namespace swap_in {

struct new_file {
    std::string target;          // the file the mailbox expects
    std::string temp;            // where the new one grows until it is complete
    dos::handle h = 0;           // the new file, open for writing
    dos::handle guard = 0;       // the old target, held open as a create would hold it
    bool guarded = false;
    bool open = false;
};

// Claims the target as creating it would (a read-only target or one another opener holds is
// refused) and creates the new file beside it, never on top of `keep` (the source).
dos::status begin(std::string_view target, std::string_view keep, new_file& f);

// Puts the complete new file in the target's place.
dos::status finish(new_file& f);

// Drops the new file; the target stays as it was.
void abandon(new_file& f);

}  // namespace swap_in
