// The checks of two stations on one mailbox that need the file layer itself; run by run.sh with
// paths through two mounts of one volume.
//   station_probe pairs CSV FILE_A FILE_B   every pair of the sharing table: the first open on
//                                          station A (another process), the second on B
//   station_probe killed FILE_A FILE_B      a holder on A killed: its locks go, B opens at once
//   station_probe waiter FILE_A FILE_B      a holder on A, waiting opens on both stations
//                                          killed while they sleep in the wait, the holder
//                                          gone: the mount still answers both; then the same
//                                          for the update lock
//   station_probe bump DIR N                N locked increments of info.dat's counter in DIR
// Prints a line of result (waiter: one per kind of wait); exit 0 when it is as it must be.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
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
    std::printf("killed holder: kept the other station out %s, its locks gone after %.1f ms\n", kept_out ? "yes" : "NO",
                ms);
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

// Whether the process sleeps in a waiting lock call (fcntl F_OFD_SETLKW), as /proc tells.
bool in_lock_wait(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string line;
    if (!std::getline(in, line)) return false;
    std::istringstream words(line);
    long nr = -1;
    std::string fd, cmd;
    words >> nr >> fd >> cmd;
    return nr == SYS_fcntl && std::strtol(cmd.c_str(), nullptr, 16) == F_OFD_SETLKW;
}

// Runs `step` in a child and waits for it at most `guard`; true when it ended with 0. A child
// that the volume does not answer is left behind (nothing can end it but the mount's end).
template <typename Step>
bool answers_within(Step step, std::chrono::seconds guard, double& ms) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(step() ? 0 : 1);
    int st = 0;
    while (::waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - t0 > guard) {
            ms = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// One kind of wait: `wait` (in children, two on station B, one on A, each holding FILE.other
// open) waits for what `hold` took on A; the children are killed in their sleep, `release` lets the held file go, and each station opens it again.
template <typename Hold, typename Release, typename Wait>
bool killed_in_wait(const char* kind, const std::string& a, const std::string& b, Hold hold, Release release,
                    Wait wait) {
    if (!hold()) {
        std::printf("killed waiter (%s): the holder could not take the file\n", kind);
        return false;
    }
    // Waiters on both stations, as the copies of a chat wait on one another.
    std::vector<pid_t> waiters;
    for (const std::string* at : {&b, &a, &b}) {
        const pid_t w = ::fork();
        if (w == 0) {
            // Holding another file meanwhile, as a program waits for one file with others open.
            dos::handle other = 0;
            if (!dos::open(*at + ".other", dos::access_read_write | dos::share_deny_none, other).good()) ::_exit(3);
            ::_exit(wait(*at) ? 0 : 1);
        }
        waiters.push_back(w);
    }
    // Until each waiter sleeps in the wait for the holder's lock, or has looked again for a
    // while where it polls instead.
    int slept = 0;
    bool ended_early = false;
    for (pid_t w : waiters) {
        const auto t0 = std::chrono::steady_clock::now();
        bool in = false;
        while (!(in = in_lock_wait(w)) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        slept += in;
    }
    for (pid_t w : waiters) {
        int st = 0;
        if (::waitpid(w, &st, WNOHANG) == w) {
            ended_early = true;
            continue;
        }
        ::kill(w, SIGKILL);
        ::waitpid(w, &st, 0);
    }
    release();
    const auto guard = std::chrono::seconds(20);
    auto opens = [](const std::string& path) {
        return [path] {
            dos::handle h = 0;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            dos::status s;
            while (!(s = dos::open(path, dos::access_read_write | dos::share_deny_none, h)).good() && s.held &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (s.good()) dos::close(h);
            return s.good();
        };
    };
    double ms_a = 0, ms_b = 0;
    const bool ok_a = answers_within(opens(a), guard, ms_a);
    const bool ok_b = ok_a && answers_within(opens(b), guard, ms_b);
    auto shown = [](bool ok, double ms) {
        char buf[64];
        if (ms < 0) return std::string("NO ANSWER");
        std::snprintf(buf, sizeof buf, "%s after %.1f ms", ok ? "opened" : "FAILED", ms);
        return std::string(buf);
    };
    std::printf(
        "killed waiter (%s): %s; %d of %zu slept in the lock wait, all killed; then station A %s, station B %s\n", kind,
        ended_early ? "a waiter had ENDED before" : "2 waiters on B, 1 on A", slept, waiters.size(),
        shown(ok_a, ms_a).c_str(), ok_a ? shown(ok_b, ms_b).c_str() : "not tried");
    return !ended_early && ok_a && ok_b;
}

int waiter(const std::string& a, const std::string& b) {
    std::optional<holder> first;
    const bool open_ok = killed_in_wait(
        "open", a, b,
        [&] {
            first.emplace(a, dos::access_read_write | dos::share_deny_all);
            return first->result == 0;
        },
        [&] { first.reset(); },
        [](const std::string& at) {
            dos::handle h = 0;
            return dos::retry_while_held([&] { return dos::open(at, dos::access_read | dos::share_deny_none, h); })
                .good();
        });
    // Only where the volume still answers.
    if (!open_ok) return 1;
    dos::run_lock held;
    const bool update_ok = killed_in_wait(
        "update lock", a, b, [&] { return dos::lock_for_update(a, held).good(); }, [&] { dos::release_lock(held); },
        [](const std::string& at) {
            dos::run_lock l;
            return dos::lock_for_update(at, l).good();
        });
    return update_ok ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "pairs" && argc == 5) return pairs(argv[2], argv[3], argv[4]);
    if (what == "killed" && argc == 4) return killed(argv[2], argv[3]);
    if (what == "waiter" && argc == 4) return waiter(argv[2], argv[3]);
    if (what == "bump" && argc == 4) return bump(argv[2], std::atoi(argv[3]));
    std::fprintf(
        stderr,
        "usage: station_probe pairs CSV FILE_A FILE_B | killed FILE_A FILE_B | waiter FILE_A FILE_B | bump DIR N\n");
    return 2;
}
