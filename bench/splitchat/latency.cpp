// Benchmark of the split chatter: key-to-glyph time between two callers of four copies, and the CPU of an idle copy.
//
//   splitchat_bench BUILD_BIN_DIR [KEYS]
//
// Four copies of splitchat run on four pseudo-terminal lines whose far sides this program holds.
// A key written on line 1's far side is timed until its glyph arrives on line 2's far side; the
// baseline is the same byte sent round through `cat` on a pseudo-terminal. Then all four copies sit
// idle for 10 seconds and their CPU time is read from /proc.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct line {
    int master = -1;
    std::string slave;
    pid_t pid = -1;
    // The far side's parser: escape sequences are skipped, glyphs are seen.
    int esc = 0;
    std::string seen;
};

void open_line(line& l) {
    int s = -1;
    char name[256];
    if (openpty(&l.master, &s, name, nullptr, nullptr) != 0) std::exit(1);
    l.slave = name;
    ::close(s);
    fcntl(l.master, F_SETFD, FD_CLOEXEC);
    fcntl(l.master, F_SETFL, O_NONBLOCK);
}

void take(line& l) {
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(l.master, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(buf[i]);
            if (l.esc == 1) {
                l.esc = c == '[' ? 2 : 0;
            } else if (l.esc == 2) {
                if (c >= 0x40 && c <= 0x7E) l.esc = 0;
            } else if (c == 27) {
                l.esc = 1;
            } else if (c >= 32) {
                l.seen += static_cast<char>(c);
            }
        }
    }
}

void pump(std::vector<line>& lines, int timeout_ms) {
    std::vector<pollfd> p;
    for (auto& l : lines) p.push_back({l.master, POLLIN, 0});
    if (::poll(p.data(), p.size(), timeout_ms) > 0)
        for (auto& l : lines) take(l);
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// CPU time in nanoseconds from the scheduler's own count; clock ticks are too coarse for an idle copy.
double cpu_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = -1;
    if (in >> ns) return ns / 1e6;
    return -1;
}

long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
}

// The floor: one byte round through cat on a pseudo-terminal.
std::vector<double> baseline(int keys) {
    line l;
    open_line(l);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(l.slave.c_str(), O_RDWR);
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
        dup2(fd, 0);
        dup2(fd, 1);
        execlp("cat", "cat", static_cast<char*>(nullptr));
        _exit(127);
    }
    usleep(200000);
    std::vector<double> times;
    std::vector<line> one{l};
    for (int k = 0; k < keys; ++k) {
        char c = static_cast<char>('a' + k % 26);
        one[0].seen.clear();
        double t0 = now_ms();
        if (::write(one[0].master, &c, 1) != 1) break;
        while (one[0].seen.find(c) == std::string::npos && now_ms() - t0 < 1000) pump(one, 100);
        times.push_back(now_ms() - t0);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    ::close(one[0].master);
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: splitchat_bench BUILD_BIN_DIR [KEYS]\n");
        return 2;
    }
    const std::string bin = std::string(argv[1]) + "/";
    const int keys = argc > 2 ? std::atoi(argv[2]) : 1000;
    char tmpl[] = "/tmp/splitchat-bench-XXXXXX";
    const std::string dir = std::string(mkdtemp(tmpl)) + "/";
    if (std::system((bin + "splitsetup " + dir + " >/dev/null").c_str()) != 0) return 1;

    std::vector<line> lines(4);
    const char* names[] = {"Anna", "Bert", "Cleo", "Dirk"};
    for (int i = 0; i < 4; ++i) {
        open_line(lines[i]);
        std::string port = std::to_string(i + 1);
        pid_t pid = fork();
        if (pid == 0) {
            setenv(("ORBIT_COM" + port).c_str(), ("serial " + lines[i].slave).c_str(), 1);
            int null = ::open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            execl((bin + "splitchat").c_str(), "splitchat", port.c_str(), "0", dir.c_str(), port.c_str(), "25", names[i],
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        lines[i].pid = pid;
    }
    // All four have joined when line 2's far side shows the fourth name.
    double start = now_ms();
    while (lines[1].seen.find("Dirk") == std::string::npos && now_ms() - start < 20000) pump(lines, 100);
    const double settle = now_ms();
    while (now_ms() - settle < 1000) pump(lines, 100);

    std::vector<double> times;
    for (int k = 0; k < keys; ++k) {
        char c = static_cast<char>('a' + k % 26);
        lines[1].seen.clear();
        double t0 = now_ms();
        if (::write(lines[0].master, &c, 1) != 1) break;
        while (lines[1].seen.find(c) == std::string::npos && now_ms() - t0 < 2000) pump(lines, 100);
        times.push_back(now_ms() - t0);
        // Between keys the copies settle, as between a typist's keystrokes.
        double gap = now_ms();
        while (now_ms() - gap < 2) pump(lines, 1);
    }
    // Idle: nothing is typed for ten seconds.
    const double quiet = now_ms();
    while (now_ms() - quiet < 500) pump(lines, 100);
    std::vector<double> before;
    std::vector<long> before_ticks;
    for (auto& l : lines) {
        before.push_back(cpu_ms(l.pid));
        before_ticks.push_back(cpu_ticks(l.pid));
    }
    const double idle_start = now_ms();
    while (now_ms() - idle_start < 10000) pump(lines, 200);
    const double idle_ms = now_ms() - idle_start;
    std::vector<double> idle_cpu;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        double used = before[i] >= 0 ? cpu_ms(lines[i].pid) - before[i]
                                     : 1000.0 * static_cast<double>(cpu_ticks(lines[i].pid) - before_ticks[i]) /
                                           static_cast<double>(sysconf(_SC_CLK_TCK));
        idle_cpu.push_back(100.0 * used / idle_ms);
    }

    for (auto& l : lines) ::write(l.master, "\x18", 1);
    for (auto& l : lines) {
        for (int t = 0; t < 100; ++t) {
            pump(lines, 50);
            if (waitpid(l.pid, nullptr, WNOHANG) == l.pid) break;
        }
    }
    std::vector<double> base = baseline(keys);
    std::system(("rm -rf " + dir).c_str());

    std::printf(
        "splitchat key to glyph, line 1 to line 2 of four copies: median %.2f ms, p99 %.2f ms, max %.2f ms over %zu keys\n",
        percentile(times, 0.5), percentile(times, 0.99), percentile(times, 1.0), times.size());
    std::printf("baseline, one byte round through cat on a pty:           median %.2f ms, p99 %.2f ms over %zu bytes\n",
                percentile(base, 0.5), percentile(base, 0.99), base.size());
    std::printf("idle copies over %.1f s, CPU of a core:", idle_ms / 1000.0);
    for (double c : idle_cpu) std::printf(" %.3f %%", c);
    std::printf("  (max %.3f %%)\n", *std::max_element(idle_cpu.begin(), idle_cpu.end()));
    return 0;
}
