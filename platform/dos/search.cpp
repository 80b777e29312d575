// Directory search with DOS wildcards: name and extension matched apart, letters in either case.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "formats/cp437.hpp"
#include "platform/dos/dos.hpp"
#include "platform/dos/dos_detail.hpp"

namespace dos {

namespace {

// One part of a name against one part of a mask: "*" takes the rest, "?" one character or
// none at the end, every other character itself in either case.
bool part_matches(std::string_view mask, std::string_view part) {
    std::size_t i = 0;
    for (char m : mask) {
        // Whatever follows the star in the mask is ignored, so "A*B" takes "AXC" as well.
        if (m == '*') return true;
        if (m == '?') {
            if (i < part.size()) ++i;
            continue;
        }
        if (i >= part.size() ||
            std::tolower(static_cast<unsigned char>(m)) != std::tolower(static_cast<unsigned char>(part[i])))
            return false;
        ++i;
    }
    // The mask is used up, so characters left over in the name mean no match: "AB" refuses "ABC".
    return i == part.size();
}

// Splits at the last dot and drops it: "A.TAR.GZ" gives "A.TAR" and "GZ". A name whose only dot
// leads it, such as ".profile", is all name and has no extension.
void split_name(std::string_view s, std::string_view& name, std::string_view& ext) {
    auto dot = s.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        name = s;
        ext = {};
    } else {
        name = s.substr(0, dot);
        ext = s.substr(dot + 1);
    }
}

// Since the parts match apart, "*.*" also finds names without a dot, while "*" alone finds only
// those with an empty extension.
bool name_matches(std::string_view mask, std::string_view file) {
    std::string_view mn, me, fn, fe;
    split_name(mask, mn, me);
    split_name(file, fn, fe);
    return part_matches(mn, fn) && part_matches(me, fe);
}

}  // namespace

// Reads the whole directory at once into r; find_next then hands out that snapshot, so later
// changes on disk do not show.
status find_first(std::string_view mask, std::uint8_t attributes, find_rec& r) {
    r = find_rec{};
    mask = until_nul(mask);
    path_parts parts = split_path(mask);
    std::string pattern = parts.name + parts.ext;
    resolved dir = host_path(parts.dir.empty() ? "." : parts.dir);
    if (dir.error) return {dir.error};
    std::string host_dir = dir.host;
    if (host_dir.back() != '/') host_dir += '/';
    DIR* d = ::opendir(host_dir.c_str());
    if (!d) return {path_not_found};
    while (dirent* e = ::readdir(d)) {
        std::string host_name = e->d_name;
        if (host_name == "." || host_name == "..") continue;
        struct stat st;
        // stat follows links: a link is listed with its target's kind and size, and one that leads
        // nowhere is left out.
        if (::stat((host_dir + host_name).c_str(), &st) != 0) continue;
        std::uint8_t attr = 0;
        if (S_ISDIR(st.st_mode)) attr = attr_directory;
        else if (S_ISREG(st.st_mode)) attr = attr_archive;
        else continue;
        if (read_only_mode(st.st_mode)) attr |= attr_read_only;
        if (host_name[0] == '.') attr |= attr_hidden;
        // Hidden files and directories are found only when the caller asks for them.
        if ((attr & (attr_hidden | attr_directory)) & ~attributes) continue;
        // Matching runs on the code page 437 form, where "?" stands for one character and not one
        // byte of UTF-8.
        std::string name = cp437::from_utf8(host_name);
        if (!name_matches(pattern, name)) continue;
        // The size field has 32 bits, so a larger file reports 4294967295.
        r.matches_.push_back({name, attr, static_cast<std::uint32_t>(std::min<off_t>(st.st_size, 0xFFFFFFFF))});
    }
    ::closedir(d);
    // readdir promises no order; sorting by byte value makes the results repeatable, with "B"
    // before "a".
    std::sort(r.matches_.begin(), r.matches_.end(),
              [](const find_rec::match& a, const find_rec::match& b) { return a.name < b.name; });
    // With nothing matched, this call returns no_more_files.
    return find_next(r);
}

// At the end r keeps the last entry's name, attributes and size, so callers must go by the status.
status find_next(find_rec& r) {
    if (r.next_ >= r.matches_.size()) return {no_more_files};
    const find_rec::match& m = r.matches_[r.next_++];
    r.name = m.name;
    r.attributes = m.attributes;
    r.size = m.size;
    return {};
}

}  // namespace dos
