// DOS paths on the host: separators, drive letters from settings, case-insensitive lookup.
#include "platform/dos/dos.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "formats/cp437.hpp"
#include "platform/dos/dos_detail.hpp"

namespace dos {

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::string_view until_nul(std::string_view path) {
    auto n = path.find('\0');
    return n == std::string_view::npos ? path : path.substr(0, n);
}

namespace {

// One character of a UTF-8 host name: its code point, or the byte itself (above any code
// point) where the name is not valid UTF-8, so such a byte only ever matches itself.
char32_t next_char(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        ++i;
        return 0x110000 + b;
    }
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto t = static_cast<unsigned char>(s[i + k]);
        if ((t >> 6) != 2) {
            ++i;
            return 0x110000 + b;
        }
        c = (c << 6) | (t & 0x3F);
    }
    i += n;
    return c;
}

// DOS's case folding for names: the ASCII letters and the letters of code page 437 that come in
// both cases there (Ä ä, Ö ö, Ü ü, É é, Ç ç, Å å, Æ æ, Ñ ñ), folded to lower case.
char32_t folded(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
    static const char32_t pairs[][2] = {{U'Ä', U'ä'}, {U'Ö', U'ö'}, {U'Ü', U'ü'}, {U'É', U'é'},
                                        {U'Ç', U'ç'}, {U'Å', U'å'}, {U'Æ', U'æ'}, {U'Ñ', U'ñ'}};
    for (const auto& p : pairs)
        if (c == p[0]) return p[1];
    return c;
}

bool same_letters(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size())
        if (folded(next_char(a, i)) != folded(next_char(b, j))) return false;
    return i == a.size() && j == b.size();
}

}  // namespace

std::string folded_name(std::string_view host_name) {
    std::string out;
    out.reserve(host_name.size());
    for (std::size_t i = 0; i < host_name.size();) {
        // Most names are ASCII; a directory read whole folds every one of them.
        if (const auto b = static_cast<unsigned char>(host_name[i]); b < 0x80) {
            out += static_cast<char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
            ++i;
            continue;
        }
        const char32_t c = folded(next_char(host_name, i));
        if (c >= 0x110000) {
            out += static_cast<char>(c - 0x110000);  // a byte that is no UTF-8 stays as it is
        } else {
            cp437::append_utf8(out, c);
        }
    }
    return out;
}

namespace {

// The entry of dir that answers to name: the name itself when it exists, else the first entry
// that differs only in the case of its letters, else the name as given (for a new file).
std::string find_entry(const std::string& dir, const std::string& name) {
    std::string exact = dir + name;
    struct stat st;
    if (::lstat(exact.c_str(), &st) == 0) return name;
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return name;
    std::string found = name;
    while (dirent* e = ::readdir(d)) {
        if (same_letters(e->d_name, name)) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace

namespace {

// A drive without its setting answers "path not found", as DOS does for a drive that is not
// there; the screen shows only that code, so the sysop is told once per drive which setting is
// missing.
void tell_unmapped_drive(const std::string& setting, std::string_view dos_path) {
    static std::string told;
    const char letter = setting.back();
    if (told.find(letter) != std::string::npos) return;
    told += letter;
    std::fprintf(stderr, "%s is not set: drive %c: has no host directory, so %s is not found\n", setting.c_str(), letter,
                 cp437::to_utf8_text(dos_path).c_str());
    std::fflush(stderr);
}

}  // namespace

resolved host_path(std::string_view dos_path) { return host_path_seen(dos_path, nullptr); }

namespace {

// The root a path starts from on the host (a drive's directory, "/" or nothing for a relative
// path), and the rest of the path behind its drive. path_not_found for an unmapped drive.
std::uint8_t split_root(std::string_view& p, std::string& host) {
    if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
        std::string setting = "ORBIT_DRIVE_";
        setting += static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
        const char* root = std::getenv(setting.c_str());
        if (!root || !*root) {
            tell_unmapped_drive(setting, p);
            return path_not_found;
        }
        host = root;
        if (host.back() != '/') host += '/';
        p.remove_prefix(2);
    } else if (!p.empty() && is_separator(p[0])) {
        host.assign(1, '/');
    }
    return ok;
}

}  // namespace

std::uint8_t direct_host(std::string_view dos_path, std::string& direct) {
    std::string_view p = until_nul(dos_path);
    direct.clear();
    if (std::uint8_t e = split_root(p, direct); e != ok) return e;
    const std::size_t root = direct.size();
    while (root > 0 && !p.empty() && is_separator(p.front())) p.remove_prefix(1);
    direct += cp437::to_utf8_text(p);
    for (std::size_t k = root; k < direct.size(); ++k)
        if (direct[k] == '\\') direct[k] = '/';
    if (direct.empty() || direct.find("..") != std::string::npos) direct.clear();
    return ok;
}

resolved host_path_seen(std::string_view dos_path, struct stat* seen) {
    if (seen) seen->st_mode = 0;
    std::string_view p = until_nul(dos_path);
    std::string host;
    // A path that names an existing entry as it stands needs no lookup of its parts.
    std::string direct;
    if (std::uint8_t e = direct_host(p, direct); e != ok) return {e, {}};
    struct stat st;
    if (!direct.empty() && ::lstat(direct.c_str(), &st) == 0) {
        if (seen) *seen = st;
        return {ok, direct};
    }
    if (std::uint8_t e = split_root(p, host); e != ok) return {e, {}};
    // Each component is looked up in the directory reached so far. Below a root (a drive's
    // directory or "/") ".." goes up one component and, as on DOS, stays at the root when there
    // is none left, so no path climbs out of its drive's directory. A relative path keeps its
    // "..": the parent of the current directory, as DOS has it.
    const std::size_t root = host.size();
    std::vector<std::size_t> starts;  // where each component taken so far begins in host
    std::size_t i = 0;
    while (i < p.size()) {
        while (i < p.size() && is_separator(p[i])) ++i;
        std::size_t j = i;
        while (j < p.size() && !is_separator(p[j])) ++j;
        if (j == i) break;
        std::string part = cp437::to_utf8_text(p.substr(i, j - i));
        if (part == "..") {
            if (root == 0) {
                host += part;
            } else if (!starts.empty()) {
                host.resize(starts.back());
                starts.pop_back();
            }
        } else if (part != ".") {
            starts.push_back(host.size());
            host += find_entry(host, part);
        }
        if (j < p.size() && !host.empty() && host.back() != '/') host += '/';
        i = j;
    }
    // The current directory, appended rather than assigned: GCC 12 at -O3 warns about a
    // possible overlap (-Wrestrict) in the assignment of a short literal.
    if (host.empty()) host.push_back('.');
    return {ok, host};
}

bool same_file(std::string_view a, std::string_view b) {
    resolved ra = host_path(a), rb = host_path(b);
    if (ra.error || rb.error) return false;
    struct stat sa, sb;
    if (::stat(ra.host.c_str(), &sa) != 0 || ::stat(rb.host.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

path_parts split_path(std::string_view path) {
    path = until_nul(path);
    std::size_t dir_end = 0;
    for (std::size_t i = 0; i < path.size(); ++i)
        if (is_separator(path[i]) || path[i] == ':') dir_end = i + 1;
    path_parts parts;
    parts.dir = std::string(path.substr(0, dir_end));
    std::string_view rest = path.substr(dir_end);
    std::size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) {
        parts.name = std::string(rest);
    } else {
        parts.name = std::string(rest.substr(0, dot));
        parts.ext = std::string(rest.substr(dot));
    }
    return parts;
}

std::uint8_t error_of_errno(int e, const std::string& host) {
    switch (e) {
    case ENOENT: {
        // A missing file in an existing directory is "file not found"; a missing directory on
        // the way is "path not found".
        std::string parent = host;
        auto slash = parent.find_last_of('/');
        parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : parent.substr(0, slash));
        struct stat st;
        if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return file_not_found;
        return path_not_found;
    }
    case ENOTDIR:
    case ENAMETOOLONG: return path_not_found;
    case EMFILE:
    case ENFILE: return too_many_open_files;
    case EBADF: return invalid_handle;
    default: return access_denied;
    }
}

}  // namespace dos
