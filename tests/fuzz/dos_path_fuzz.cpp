// Fuzz target: DOS paths on a mapped drive through the resolver of the DOS stand-in.
//
// Drive X: is a scratch directory with a few entries (mixed case, a subdirectory); beside it
// lies a directory the drive must never reach. The input is the part of the path after "X:".
// Properties of the host path the resolver answers:
//   - it never lies outside the drive's directory, whatever "..", separators or odd bytes the
//     path holds (judged by where the host path leads, links and ".." included)
//   - a path that names an existing entry in another case finds that entry
//   - resolving never fails for a mapped drive, and the split of the path is consistent
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/dos/dos.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

// Where a host path leads: the deepest existing directory on its way, with links and ".."
// taken as the host takes them.
std::string lands_in(const std::string& host) {
    std::filesystem::path p = host;
    std::error_code ec;
    for (;;) {
        auto canon = std::filesystem::canonical(p, ec);
        if (!ec) {
            if (std::filesystem::is_directory(canon)) return canon.string();
            return canon.parent_path().string();
        }
        if (!p.has_parent_path() || p.parent_path() == p) return "/";
        p = p.parent_path();
    }
}

bool within(const std::string& path, const std::string& root) {
    return path == root ||
           (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string root = [] {
        const std::string base = fuzz::scratch();
        std::filesystem::create_directories(base + "/drive/Mail/Sub");
        std::filesystem::create_directories(base + "/beside");
        fuzz::write_file(base + "/drive/Mail/Users.DAT", "x");
        fuzz::write_file(base + "/drive/FILES.dat", "x");
        ::setenv("ORBIT_DRIVE_X", (base + "/drive").c_str(), 1);
        return std::filesystem::canonical(base + "/drive").string();
    }();
    if (size > 600) size = 600;
    std::string path = "X:";
    path.append(reinterpret_cast<const char*>(data), size);

    const dos::resolved r = dos::host_path(path);
    FUZZ_CHECK("path-mapped-drive", r.error == dos::ok);
    if (r.error != dos::ok) return 0;
    FUZZ_CHECK("path-inside-drive", within(lands_in(r.host), root));
    // What the name would become if it were created: its directory must be inside the drive too.
    if (!r.host.empty() && r.host.back() != '/') {
        std::filesystem::path parent = std::filesystem::path(r.host).parent_path();
        FUZZ_CHECK("path-inside-drive", within(lands_in(parent.string()), root));
    }

    const dos::path_parts parts = dos::split_path(path);
    FUZZ_CHECK("path-split", parts.dir.size() + parts.name.size() + parts.ext.size() <= path.size());

    // The same path in upper case finds the same existing entry.
    std::string upper = path;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    struct stat a {
    }, b{};
    const dos::resolved ru = dos::host_path(upper);
    if (::stat(r.host.c_str(), &a) == 0 && ru.error == dos::ok && ::stat(ru.host.c_str(), &b) == 0 &&
        path.find("..") == std::string::npos)
        FUZZ_CHECK("path-case-insensitive", a.st_ino == b.st_ino);
    return 0;
}
