// A data file written beside the one it replaces and put in its place only when it is complete.
#pragma once

#include <string>
#include <string_view>

#include "platform/dos/dos.hpp"

namespace new_file {

struct replacement {
    std::string target;     // the file the mailbox expects
    std::string temp;       // where the new one grows until it is complete
    dos::handle h = 0;      // the new file, open for writing
    dos::handle guard = 0;  // the old target, held open as a create would hold it
    dos::run_lock lock;     // no other run replaces a file in the target's directory meanwhile
    bool guarded = false;
    bool open = false;
    bool other_run = false;  // begin found another run replacing a file in the directory
};

// How begin claims the target. The default is a data file that only one of our runs at a time
// replaces in a directory: the target held as a create would hold it, another holder refused.
// A program that holds the target's companions deny-all for its whole run (the indexer its
// message base) is one run at a time already, and may wait for a mailbox line that has the
// target open, as all its opens wait.
struct claim_rules {
    std::uint8_t guard_mode = dos::access_read_write | dos::share_compat;  // how the old target is held
    bool wait_for_holder = false;       // a target another opener holds is waited for, not refused
    bool one_run_per_directory = true;  // refuse while another run replaces a file in the directory
};

// Claims the target as creating it would (a read-only target or one another opener holds is
// refused) and creates the new file beside it under a name of this run's own. When another run
// of ours is replacing a file in that directory, nothing is touched and `other_run` is set. Scratch files that killed runs left there are removed first.
// The rules can change how the target is held and whether a holder is waited for.
dos::status begin(std::string_view target, replacement& f, const claim_rules& rules = {});

// Puts the complete new file in the target's place.
dos::status finish(replacement& f);

// Drops the new file; the target stays as it was.
void abandon(replacement& f);

}  // namespace new_file
