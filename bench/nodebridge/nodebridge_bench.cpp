// Benchmark of the node bridge: frames relayed through a middle box, latency over two hops, idle CPU.
//
//   nodebridge_bench BIN_DIR [FRAMES] [relay]
//
// With `relay` only the first stage runs, for repeating it in a loop.
//
// 1. A middle box's bridge between two pseudo-terminals: FRAMES frames for another box go in on
//    one and come out on the other; beside it socat relays the same bytes between two
//    pseudo-terminals, which is the byte rate of such a line.
// 2. Three boxes in a row over socat null-modem pairs: the time from a message published in the
//    first box's bridge slot to its arrival in the line slot of the third.
// 3. The CPU the middle box's bridge uses over 20 s with nothing to do, and how often it wakes,
//    beside a bare loop that polls two quiet lines every 20 ms (what a look that often costs
//    on this machine at the least).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "formats/frame.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string bin;
std::vector<pid_t> started;

pid_t spawn(const std::string& path, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env = {}) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(path.c_str(), argv.data());
        _exit(127);
    }
    started.push_back(pid);
    return pid;
}

void stop_all() {
    for (auto it = started.rbegin(); it != started.rend(); ++it) {
        kill(*it, SIGTERM);
        waitpid(*it, nullptr, 0);
    }
    started.clear();
}

template <typename F>
void wait_until(F&& ready, const char* what) {
    auto end = clock_type::now() + 20s;
    while (!ready()) {
        if (clock_type::now() > end) throw std::runtime_error(std::string("timed out: ") + what);
        std::this_thread::sleep_for(5ms);
    }
}

int run(const std::vector<std::string>& args) {
    std::string cmd = bin + "/orbit-kernel";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " >/dev/null";
    return std::system(cmd.c_str());
}

// A box's board, mapped straight from its kernel's memory (the benchmark is no program of the box).
formats::older::message_typ* map_board(const fs::path& mailbox) {
    std::ifstream in(mailbox / "mail" / "system.krl", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() < 5) return nullptr;
    unsigned off = static_cast<std::uint8_t>(bytes[0]) | static_cast<std::uint8_t>(bytes[1]) << 8;
    unsigned seg = static_cast<std::uint8_t>(bytes[2]) | static_cast<std::uint8_t>(bytes[3]) << 8;
    if (off == 0 && seg == 0) return nullptr;
    std::string path = bytes.substr(4, bytes.find('\n', 4) - 4);
    int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return nullptr;
    void* m = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (m == MAP_FAILED) return nullptr;
    return reinterpret_cast<formats::older::message_typ*>(static_cast<std::uint8_t*>(m) + seg * 16 + off);
}

struct box {
    fs::path dir;
    formats::older::message_typ* board = nullptr;
    pid_t bridge = -1;
    explicit box(const fs::path& d) : dir(d) {
        fs::create_directories(dir / "mail");
        spawn(bin + "/orbit-kernel", {dir.string()});
        wait_until([&] { return (board = map_board(dir)) != nullptr; }, "kernel");
    }
    void start_bridge(const std::vector<std::pair<int, std::string>>& ports, const std::string& name) {
        std::vector<std::string> args{std::to_string(ports.size())};
        std::map<std::string, std::string> env{{"ORBIT_BOX_NAME", name}};
        for (const auto& [n, setting] : ports) {
            args.push_back(std::to_string(n));
            env["ORBIT_COM" + std::to_string(n + 1)] = setting;
        }
        args.push_back(dir.string());
        bridge = spawn(bin + "/nodebridge", args, env);
    }
};

int open_raw(const fs::path& link) {
    wait_until([&] { return fs::exists(link); }, link.c_str());
    int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) throw std::runtime_error("cannot open " + link.string());
    termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// Writes `bytes` into `in` while reading as many from `out`; the seconds it took.
double pump_through(int in, int out, const std::vector<std::uint8_t>& bytes) {
    auto t0 = clock_type::now();
    std::thread writer([&] {
        std::size_t at = 0;
        while (at < bytes.size()) {
            ssize_t w = ::write(in, bytes.data() + at, std::min<std::size_t>(4096, bytes.size() - at));
            if (w > 0) at += static_cast<std::size_t>(w);
        }
    });
    std::size_t got = 0;
    std::vector<std::uint8_t> buf(65536);
    while (got < bytes.size()) {
        pollfd p{out, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) {
            // The writer may be held by the stalled relay for good: it goes with the process.
            writer.detach();
            throw std::runtime_error("the relay stalled after " + std::to_string(got) + " bytes");
        }
        ssize_t n = ::read(out, buf.data(), buf.size());
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    writer.join();
    return s;
}

// What a process has cost so far, over all its threads: CPU from /proc/PID/stat (ticks) and
// schedstat (ns), and how often it was put on a CPU (its wakes).
struct cost {
    double stat_s = 0, sched_s = 0;
    std::uint64_t runs = 0;
};
cost cost_of(pid_t pid) {
    cost c;
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const std::size_t name_end = text.rfind(')');
        if (name_end == std::string::npos || name_end + 2 > text.size()) return c;  // the process is gone
        std::istringstream fields(text.substr(name_end + 2));
        std::string f;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14) utime = std::stoull(f);
            if (i == 15) stime = std::stoull(f);
        }
        c.stat_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::error_code gone;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", gone)) {
        std::ifstream in(task.path() / "schedstat");
        std::uint64_t ns = 0, waited = 0, runs = 0;
        in >> ns >> waited >> runs;
        c.sched_s += static_cast<double>(ns) / 1e9;
        c.runs += runs;
    }
    return c;
}

// The least a program can do that looks every 20 ms: a bare poll on two quiet lines, for the
// idle bridge's figure beside it.
pid_t start_bare_look(int a, int b) {
    pid_t pid = fork();
    if (pid == 0) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        for (;;) ::poll(fds, 2, 20);
    }
    started.push_back(pid);
    return pid;
}

void idle_figures(const char* what, pid_t pid, std::chrono::seconds span) {
    const cost c0 = cost_of(pid);
    const auto t0 = clock_type::now();
    std::this_thread::sleep_for(span);
    const cost c1 = cost_of(pid);
    const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
        std::printf("  %-28s ended meanwhile (status %d)\n", what, status);
        return;
    }
    std::printf("  %-28s %.3f %% of a core (/proc/PID/stat), %.3f %% (schedstat), %.1f wakes/s\n", what,
                (c1.stat_s - c0.stat_s) / s * 100, (c1.sched_s - c0.sched_s) / s * 100,
                static_cast<double>(c1.runs - c0.runs) / s);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "Aufruf: nodebridge_bench BIN_DIR [FRAMES]\n");
        return 2;
    }
    bin = argv[1];
    const int frames = argc > 2 ? std::atoi(argv[2]) : 2000;
    const bool relay_only = argc > 3 && std::string(argv[3]) == "relay";
    // A stalled relay is left standing this many seconds before it is stopped, to be looked at.
    const char* hold = std::getenv("NODEBRIDGE_BENCH_HOLD_S");
    char tmpl[] = "/tmp/nodebridge-bench-XXXXXX";
    fs::path work = mkdtemp(tmpl);
    try {
        // 1. Relay through a middle box, beside socat relaying the same bytes.
        std::vector<std::uint8_t> stream;
        for (int i = 0; i < frames; ++i) {
            formats::frame_typ f{};
            f.slot.typ = formats::t_mes;
            f.slot.suser = "fern@Bench" + std::to_string(i);
            f.slot.euser = "fern@Hans";
            f.slot.data = std::string(200, 'x');
            const auto* b = formats::bytes_of(f);
            stream.insert(stream.end(), b, b + sizeof f);
        }
        spawn("socat", {"pty,link=" + (work / "s_in").string() + ",raw,echo=0",
                        "pty,link=" + (work / "s_out").string() + ",raw,echo=0"});
        int s_in = open_raw(work / "s_in"), s_out = open_raw(work / "s_out");
        double socat_s = pump_through(s_in, s_out, stream);

        box mid(work / "mid");
        mid.start_bridge({{0, "pty " + (work / "in").string()}, {1, "pty " + (work / "out").string()}}, "mitte");
        int b_in = open_raw(work / "in"), b_out = open_raw(work / "out");
        double bridge_s = pump_through(b_in, b_out, stream);
        std::printf("relay of %d frames (%zu bytes) between two pseudo-terminals:\n", frames, stream.size());
        std::printf("  socat      %8.3f s  %10.0f bytes/s  = %8.0f frames/s\n", socat_s, stream.size() / socat_s,
                    frames / socat_s);
        std::printf("  nodebridge %8.3f s  %10.0f bytes/s  = %8.0f frames/s  (%.2f of socat)\n", bridge_s,
                    stream.size() / bridge_s, frames / bridge_s, socat_s / bridge_s);
        // A serial line of 8 data bits, no parity and one stop bit carries baud / 10 bytes a second.
        for (int baud : {38400, 115200})
            std::printf("  a %d-baud serial line carries %.1f frames/s\n", baud, baud / 10.0 / formats::frame_size);
        if (relay_only) {
            stop_all();
            fs::remove_all(work);
            return 0;
        }

        // 3. Idle CPU of the middle box's bridge, its two lines open and quiet, beside a bare
        //    20 ms look on two quiet lines of its own, sampled over the same 20 s.
        std::this_thread::sleep_for(500ms);
        std::printf("at rest over 20 s:\n");
        const pid_t bare = start_bare_look(s_in, s_out);
        std::thread bare_figures([&] { idle_figures("bare 20 ms poll loop", bare, 20s); });
        idle_figures("idle nodebridge", mid.bridge, 20s);
        bare_figures.join();

        // 2. A -> B -> C over two socat null-modem pairs.
        spawn("socat", {"pty,link=" + (work / "ab_a").string() + ",raw,echo=0",
                        "pty,link=" + (work / "ab_b").string() + ",raw,echo=0"});
        spawn("socat", {"pty,link=" + (work / "bc_b").string() + ",raw,echo=0",
                        "pty,link=" + (work / "bc_c").string() + ",raw,echo=0"});
        wait_until([&] { return fs::exists(work / "ab_b") && fs::exists(work / "bc_c"); }, "socat");
        box a(work / "a"), b(work / "b"), c(work / "c");
        run({c.dir.string(), "state", "2", "online", "Hans"});
        a.start_bridge({{0, "serial " + (work / "ab_a").string()}}, "a");
        b.start_bridge({{0, "serial " + (work / "ab_b").string()}, {1, "serial " + (work / "bc_b").string()}}, "b");
        c.start_bridge({{0, "serial " + (work / "bc_c").string()}}, "c");
        std::this_thread::sleep_for(1s);
        std::vector<double> ms;
        for (int i = 0; i < 50; ++i) {
            auto& out = a.board->nodebridge;
            wait_until([&] { return formats::load_typ(out.typ) == 0; }, "A's bridge slot");
            out.suser = "c@Bench";
            out.euser = "x@Hans";
            out.data = "Nachricht " + std::to_string(i);
            auto t = clock_type::now();
            formats::store_typ(out.typ, formats::t_mes);
            auto& in = c.board->inside[1];
            wait_until([&] { return formats::load_typ(in.typ) == formats::t_mes; }, "C's line slot");
            ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t).count());
            formats::store_typ(in.typ, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(37 * (i % 3)));  // idle, then not
        }
        std::sort(ms.begin(), ms.end());
        std::printf(
            "A's bridge slot to C's line slot over two hops, 50 messages: median %.1f ms, 90 %% %.1f ms, max %.1f ms\n",
            ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        if (hold) {
            std::fprintf(stderr, "holding for %s s; processes:", hold);
            for (pid_t p : started) std::fprintf(stderr, " %d", static_cast<int>(p));
            std::fprintf(stderr, "\n");
            std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
        }
        stop_all();
        fs::remove_all(work);
        return 1;
    }
    stop_all();
    fs::remove_all(work);
    return 0;
}
