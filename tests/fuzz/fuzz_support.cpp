// Property reports, scratch directory and file helpers of the fuzz targets.
#include "tests/fuzz/fuzz_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fuzz {

namespace {

// Property checks end here: a failed one is looked up in the environment, then either returns or
// aborts, so code after a check must still cope with the broken case. The scratch directory is
// made on first use and its path stays the same afterwards. The file helpers work on whole files.
bool tolerated(std::string_view property) {
    const char* list = std::getenv("ORBIT_FUZZ_TOLERATE");
    if (!list) return false;
    std::string_view rest = list;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        // Without a further comma this takes the whole rest. The match is exact, so in "a, b" the
        // second name keeps its blank.
        if (rest.substr(0, comma) == property) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

void fail(const char* property, const char* condition, const char* file, int line) {
    if (tolerated(property)) return;
    std::fprintf(stderr, "\n== property broken: %s\n== check: %s\n== at: %s:%d\n", property, condition, file, line);
    std::fflush(stderr);
    std::abort();
}

const std::string& scratch() {
    static const std::string dir = [] {
        std::string t = (std::filesystem::temp_directory_path() / "orbit-fuzz-XXXXXX").string();
        if (!::mkdtemp(t.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        // The exit handler captures nothing, so it needs a static; built before the registration,
        // it outlives the handler's run.
        static std::string keep = t;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(keep, ec);
        });
        return t;
    }();
    return dir;
}

void silence_stdout() {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::dup2(fd, 1);
        ::close(fd);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path) {
    std::error_code ec;
    // Looks at a link itself, so a dangling one counts as existing.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

void clear_directory(const std::string& path) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path, ec)) std::filesystem::remove_all(e.path(), ec);
}

void fill_repeating(char* out, std::size_t n, const std::uint8_t* pattern, std::size_t pattern_size) {
    std::size_t have = std::min(n, pattern_size);
    std::memcpy(out, pattern, have);
    // The filled part is whole patterns until the last copy, so copying from the start keeps the
    // rhythm: 3 bytes into 10 grow 3, 6, 10.
    while (have < n) {
        const std::size_t more = std::min(have, n - have);
        std::memcpy(out + have, out, more);
        have += more;
    }
}

}  // namespace fuzz
