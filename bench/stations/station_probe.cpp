// The checks of two stations on one mailbox that need the file layer itself; run by run.sh with
// paths through two mounts of one volume.
//   station_probe pairs CSV FILE_A FILE_B   every pair of the sharing table: the first open on
//                                          station A (another process), the second on B
//   station_probe killed FILE_A FILE_B      a holder on A killed: its locks go, B opens at once
//   station_probe bump DIR N                N locked increments of info.dat's counter in DIR
// Prints one line of result; exit 0 when it is as it must be.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/dos/dos.hpp"
#include "tests/dos/sharing_table.hpp"
#include "units/my_dos/my_dos.hpp"

namespace {

using sharing_table::mode_of;
using sharing_table::pair_row;

// A process that opens the file in a mode and holds it until `release` (or its death).
struct holder {
    pid_t pid = -1;
    int to_child = -1;
    int result = -1;
    holder(const std::string& path, std::uint8_t mode) {
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(up[0]);
            ::close(down[1]);
            // The last pair's handles were closed, but a close reaches the volume on its own
            // time: the first open waits for that as any open of the suite waits for a held
            // file, within a bound.
            dos::handle h = 0;
            dos::status s;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while ((s = dos::open(path, mode, h)).held && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const char code = static_cast<char>(s.error);
            if (::write(up[1], &code, 1) != 1) ::_exit(1);
            char c;
            while (::read(down[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        to_child = down[1];
        char code = 0;
        result = ::read(up[0], &code, 1) == 1 ? code : -1;
        ::close(up[0]);
    }
    void release() {
        if (to_child >= 0) ::close(to_child);
        to_child = -1;
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    void kill() {
        if (pid > 0) ::kill(pid, SIGKILL);
        release();
    }
    ~holder() { release(); }
};

int pairs(const char* csv, const std::string& a, const std::string& b) {
    int checked = 0, wrong = 0;
    for (const pair_row& r : sharing_table::read(csv)) {
        for (bool ro : {false, true}) {
            if (ro && !sharing_table::tried_read_only(r)) continue;
            ::chmod(a.c_str(), ro ? 0444 : 0644);
            ++checked;
            holder first(a, mode_of(r.first_access, r.first_share));
            const bool expect_ok = sharing_table::second_allowed(r, ro);
            dos::handle h = 0;
            dos::status s = dos::open(b, mode_of(r.second_access, r.second_share), h);
            bool right = first.result == 0 && (expect_ok ? s.good() : (s.error == dos::access_denied && s.held));
            if (s.good()) dos::close(h);
            first.release();
            // A close travels to the volume on its own; the next open waits for it, as every
            // open of the suite waits for a held file.
            s = dos::retry_while_held([&] { return dos::open(b, mode_of(r.second_access, r.second_share), h); });
            right = right && s.good();
            if (s.good()) dos::close(h);
            if (!right) {
                ++wrong;
                std::printf("  wrong: %s\n", sharing_table::describe(r, ro).c_str());
            }
        }
    }
    ::chmod(a.c_str(), 0644);
    std::printf("sharing table across the stations: %d of %d pairs as DOS SHARE has them\n", checked - wrong, checked);
    return wrong == 0 && checked > 0 ? 0 : 1;
}

int killed(const std::string& a, const std::string& b) {
    holder first(a, dos::access_read_write | dos::share_deny_all);
    if (first.result != 0) {
        std::printf("killed holder: the holder could not open (%d)\n", first.result);
        return 1;
    }
    dos::handle h = 0;
    const bool kept_out = dos::open(b, dos::access_read | dos::share_deny_none, h).held;
    const auto t0 = std::chrono::steady_clock::now();
    first.kill();
    dos::status s;
    while (!(s = dos::open(b, dos::access_read | dos::share_deny_none, h)).good() &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (s.good()) dos::close(h);
    std::printf("killed holder: kept the other station out %s, its locks gone after %.1f ms\n",
                kept_out ? "yes" : "NO", ms);
    return kept_out && s.good() ? 0 : 1;
}

int bump(const std::string& dir, int n) {
    my_dos::start_up(my_dos::version::hdrtab);
    my_dos::m_path = dir + "/";
    for (int i = 0; i < n; ++i) {
        my_dos::change_info([](formats::info_typ& info) {
            info.counter = info.counter.get() + 1;
            return true;
        });
        if (my_dos::io != 0) {
            std::printf("bump: error %d at %d\n", my_dos::io, i);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "pairs" && argc == 5) return pairs(argv[2], argv[3], argv[4]);
    if (what == "killed" && argc == 4) return killed(argv[2], argv[3]);
    if (what == "bump" && argc == 4) return bump(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr, "usage: station_probe pairs CSV FILE_A FILE_B | killed FILE_A FILE_B | bump DIR N\n");
    return 2;
}
