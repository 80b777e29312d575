// Writing a new data file beside the old one and swapping it in when it is whole.
#include "units/new_file/new_file.hpp"

namespace swap_in {

namespace {

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// USERS.DAT grows as USERS.$D$ and USERS.KRT as USERS.$K$, so two tools at work in one directory
// never share a scratch file; a second candidate is there for a source or target that is itself
// called so.
std::string temp_name(std::string_view target, std::string_view keep) {
    dos::path_parts parts = dos::split_path(target);
    const char kind = parts.ext.size() > 1 ? parts.ext[1] : '$';
    for (char last : {'$', '1', '2', '3'}) {
        std::string candidate = parts.dir + parts.name + ".$" + kind + last;
        if (same_name(candidate, target) || same_name(candidate, keep)) continue;
        if (dos::same_file(candidate, target) || dos::same_file(candidate, keep)) continue;
        return candidate;
    }
    return parts.dir + parts.name + ".$" + kind + "4";
}

}  // namespace

dos::status begin(std::string_view target, std::string_view keep, new_file& f) {
    f = new_file{};
    f.target = std::string(target);
    dos::status s = dos::open(target, dos::access_read_write | dos::share_compat, f.guard);
    if (s.good()) {
        f.guarded = true;
    } else if (s.error != dos::file_not_found) {
        return s;
    }
    f.temp = temp_name(target, keep);
    s = dos::create(f.temp, 0, f.h);
    if (!s.good()) {
        abandon(f);
        return s;
    }
    f.open = true;
    return {};
}

dos::status finish(new_file& f) {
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
    return {};
}

void abandon(new_file& f) {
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
}

}  // namespace swap_in
