// Writing a new data file beside the old one and swapping it in when it is whole.
#include "units/new_file/new_file.hpp"

namespace new_file {

dos::status begin(std::string_view target, replacement& f, const claim_rules& rules) {
    f = replacement{};
    f.target = std::string(target);
    // Two runs that grew their files side by side would each put theirs in place, one over the
    // other's; the second is turned away before it opens anything.
    if (rules.one_run_per_directory) {
        dos::status s = dos::lock_for_replace(target, f.lock);
        if (!s.good()) {
            f.other_run = s.held;
            return s;
        }
    }
    const std::string dir = dos::split_path(target).dir;
    dos::clear_dead_scratch(dir);
    const auto hold = [&] { return dos::open(target, rules.guard_mode, f.guard); };
    dos::status s = rules.wait_for_holder ? dos::retry_while_held(hold) : hold();
    if (s.good()) {
        f.guarded = true;
    } else if (s.error != dos::file_not_found) {
        dos::release_lock(f.lock);
        return s;
    }
    // The scratch file is created empty rather than cut: a cut makes the file system write the
    // new data out at close, in the foreground. It is open deny-all from its first moment.
    s = dos::create_scratch(dir, f.temp, f.h);
    if (!s.good()) {
        abandon(f);
        return s;
    }
    f.open = true;
    return {};
}

dos::status finish(replacement& f) {
    if (f.open) {
        f.open = false;
        dos::status s = dos::close(f.h);
        if (!s.good()) {
            abandon(f);
            return s;
        }
    }
    dos::status s = dos::rename(f.temp, f.target, true);
    if (!s.good()) {
        abandon(f);
        return s;
    }
    f.temp.clear();
    if (f.guarded) {
        f.guarded = false;
        dos::close(f.guard);
    }
    dos::release_lock(f.lock);
    return {};
}

void abandon(replacement& f) {
    if (f.open) {
        f.open = false;
        dos::close(f.h);
    }
    if (!f.temp.empty()) dos::remove(f.temp);
    f.temp.clear();
    if (f.guarded) {
        f.guarded = false;
        dos::close(f.guard);
    }
    dos::release_lock(f.lock);
}

}  // namespace new_file
