// What a wait for a held file costs: processor time while blocked and the delay from the
// holder's close to the waiter's open, over several rounds.
//   wait_bench FILE [ROUNDS]
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dos/dos.hpp"
#include "units/my_dos/my_dos.hpp"

namespace {

// Each round forks a waiter that opens a file the parent is holding, then sets the parent's clock
// at release against the waiter's clock once its open returns. The monotonic clock is shared by
// all processes, so the two times can be subtracted. One pipe tells the waiter that the file is
// held, the other brings its time back.
long long now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string path = argv[1];
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const double held_s = 2.0;
    std::vector<double> wake_ms, cpu_pct;
    for (int r = 0; r < rounds; ++r) {
        int go[2], done[2];
        if (::pipe(go) != 0 || ::pipe(done) != 0) return 1;
        // Forked before the file is opened, so the waiter does not inherit the holder's open file.
        pid_t waiter = ::fork();
        if (waiter == 0) {
            char c;
            // Blocks until the parent has the file; otherwise the waiter could open it first and
            // measure nothing.
            if (::read(go[0], &c, 1) != 1) ::_exit(1);
            my_dos::start_up(my_dos::version::hdrtab);
            my_dos::file_typ f;
            my_dos::_assign(f, path, my_dos::m_both);
            my_dos::_reset(f);
            long long t = now_ns();
            if (::write(done[1], &t, sizeof t) != sizeof t) ::_exit(1);
            ::_exit(my_dos::io);
        }
        dos::handle h = 0;
        if (!dos::open(path, dos::access_read_write | dos::share_deny_all, h).good()) return 1;
        if (::write(go[1], "g", 1) != 1) return 1;
        ::usleep(static_cast<useconds_t>(held_s * 1e6));
        // Taken before the close, so the close itself counts towards the delay.
        long long released = now_ns();
        dos::close(h);
        long long opened = 0;
        if (::read(done[0], &opened, sizeof opened) != sizeof opened) return 1;
        int st = 0;
        rusage u{};
        ::wait4(waiter, &st, 0, &u);
        // Covers the waiter's whole life, start-up included, so the share is an upper bound for
        // the blocked time.
        double cpu = u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
        wake_ms.push_back((opened - released) / 1e6);
        cpu_pct.push_back(100.0 * cpu / held_s);
        for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
    }
    std::vector<double> sorted = wake_ms;
    std::sort(sorted.begin(), sorted.end());
    std::printf(
        "waiter, %d rounds of %.0f s held: wakes %.3f ms after the release (median, max %.3f ms), "
        "uses %.4f %% of a core at most (aim: under 0.1 %%, within 2 ms)\n",
        rounds, held_s, sorted[sorted.size() / 2], sorted.back(), *std::max_element(cpu_pct.begin(), cpu_pct.end()));
    // With 5 rounds the median is the third smallest delay; an even number of rounds takes the
    // upper of the middle two.
    return 0;
}
