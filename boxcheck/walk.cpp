// The box checker's command line and its walk through the directories of a box.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "boxcheck/boxcheck.hpp"
#include "formats/cp437.hpp"
#include "platform/console/console.hpp"
#include "platform/dos/dos.hpp"
#include "units/my_dos/my_dos.hpp"

namespace boxcheck {

namespace {

// Deeper than any box is laid out; a deeper tree is not walked further.
constexpr int max_depth = 12;

// Hands back 2, so run can return it directly as the exit status. A null why leaves out the reason
// and prints the call syntax alone.
int usage(const char* why) {
    if (why) std::fprintf(stderr, "boxcheck: %s\n", why);
    std::fprintf(stderr, "Aufruf: boxcheck [--repair] [--quiet] VERZEICHNIS...\n");
    return 2;
}

// Several separators at the end go one by one, so "box//" becomes "box". A path of one character
// stays, so the root "/" survives, and so does a separator right behind a colon: "C:/" must not
// turn into "C:", which names the drive's current directory.
std::string without_trailing_separator(std::string p) {
    while (p.size() > 1 && dos::is_separator(p.back()) && p[p.size() - 2] != ':') p.pop_back();
    return p;
}

// The |= on bool does not short-circuit, so all five checks run even after one has found a file.
// Writing || instead would skip the later ones.
bool check_directory(const directory& d) {
    bool any = false;
    any |= check_message_base(d);
    any |= check_file_area(d);
    any |= check_user_files(d);
    any |= check_swap_file(d);
    any |= check_board(d);
    return any;
}

// Checks d and every directory below it (not through links); answers whether any file of the
// box was found.
bool walk(const std::string& path, int depth) {
    directory d;
    d.path = path;
    std::vector<std::string> below;
    dos::find_rec r;
    // Subdirectories are only collected here; the descent starts after the search has ended and
    // this directory's own files have been checked.
    for (dos::status s = dos::find_first(path + "/*.*", dos::attr_directory, r); s.good(); s = dos::find_next(r)) {
        if (r.attributes & dos::attr_directory) {
            const std::string sub = d.join(r.name);
            if (dos::kind_of(sub, false) == dos::file_kind::directory) below.push_back(sub);
        } else {
            d.files.insert(r.name);
            // Keeps the spelling on disk under its upper-case form, which is how directory::file
            // finds a name whatever its case.
            d.by_upper.emplace(upper(r.name), r.name);
            d.sizes[r.name] = r.size;
        }
    }
    bool any = check_directory(d);
    // Sorted, so the order of the walk does not depend on the order in which the search returns
    // the names.
    std::sort(below.begin(), below.end());
    // The directory from the command line has depth 0. One at depth 12 is still checked, but what
    // lies below it is not entered.
    if (depth < max_depth)
        for (const auto& sub : below) any |= walk(sub, depth + 1);
    return any;
}

}  // namespace

// The cast to unsigned char is needed because toupper is undefined for negative values, which
// bytes above 127 would be where char is signed.
std::string upper(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

// The name must be passed in upper case already. The result is the spelling on disk, or an empty
// string when the directory has no such file.
std::string directory::file(std::string_view upper_name) const {
    auto it = by_upper.find(std::string(upper_name));
    return it == by_upper.end() ? std::string() : it->second;
}

// An exact comparison, so the caller converts the name to upper case first.
bool is_box_data_name(std::string_view n) {
    static const char* names[] = {"FILES.DAT", "MAILS.MSG", "MAILS.IDX",   "INFO.DAT",  "USERS.DAT",
                                  "USERS.BAK", "USERS.KRT", "CH_SWAP.KRL", "SYSTEM.KRL"};
    for (const char* k : names)
        if (n == k) return true;
    return false;
}

int run(int argc, char** argv) {
    std::vector<std::string> dirs;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Behind "--" every argument is a directory, even one that begins with a dash. A lone "-"
        // counts as a directory too.
        if (!options_end && a == "--") options_end = true;
        else if (!options_end && a == "--repair") opts.repair = true;
        else if (!options_end && a == "--quiet") opts.quiet = true;
        else if (!options_end && a.size() > 1 && a[0] == '-') return usage(("unbekannte Option " + a).c_str());
        else dirs.push_back(a);
    }
    if (dirs.empty()) return usage(nullptr);
    // Every directory is looked at before anything is checked, so a mistyped one changes nothing.
    for (auto& a : dirs) {
        // Changes the entry in place, so the walk below gets the converted and trimmed path; the
        // message converts it back to UTF-8.
        a = without_trailing_separator(cp437::from_utf8(a));
        if (dos::kind_of(a) != dos::file_kind::directory) {
            const std::string why = cp437::to_utf8(a) + " ist kein Verzeichnis";
            return usage(why.c_str());
        }
    }
    my_dos::start_up(my_dos::version::hdrtab);
    for (const auto& a : dirs)
        if (!walk(a, 0)) finding(a, {}, "enthält keine Datei einer Box", fix::sysop, "ist es das richtige Verzeichnis?");
    return summary();
}

}  // namespace boxcheck
