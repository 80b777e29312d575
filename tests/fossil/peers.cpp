// Real peers for the FOSSIL tests: pseudo-terminal pairs, child processes, sockets, waiting.
#include "tests/fossil/peers.hpp"
#include "tests/support/free_port.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fossil_peers {

// Keeps only the master descriptor and the terminal's path. The test's own copy of the terminal
// side is closed, so that a peer closing its end shows up as a hang-up on the master.
pty_pair::pty_pair() {
    int s = -1;
    char name[256];
    if (openpty(&master, &s, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    slave = name;
    ::close(s);
    // Children (the door) must not hold the test's side of the line.
    fcntl(master, F_SETFD, FD_CLOEXEC);
}

pty_pair::~pty_pair() { close_master(); }

// Resetting to -1 makes a second call harmless: the destructor after an explicit close must not
// close a descriptor number that has since been reused.
void pty_pair::close_master() {
    if (master >= 0) ::close(master);
    master = -1;
}

bool hung_up(int fd) {
    // No events are requested because poll reports POLLHUP regardless; the zero timeout makes this
    // a look, not a wait.
    struct pollfd p = {fd, 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
}

namespace {
using clock_type = std::chrono::steady_clock;
// Clamped at 0, since poll takes a negative timeout as waiting forever.
int ms_left(clock_type::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Reads until `done` holds for what came, at most `most` bytes in all, or the time is up.
std::string read_while_not(int fd, const std::function<bool(const std::string&)>& done, std::size_t most,
                           int timeout_ms) {
    std::string got;
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the first read, so one that holds for an empty string returns
    // without touching the descriptor.
    while (!done(got) && got.size() < most) {
        struct pollfd p = {fd, POLLIN, 0};
        int left = ms_left(end);
        if (left == 0 || ::poll(&p, 1, left) < 0) break;
        // A poll that timed out also lands here with no events set; the next round then finds no
        // time left and ends.
        if (!(p.revents & POLLIN)) {
            // A pseudo-terminal reports a hang-up until its other side is opened: wait for that.
            if (p.revents & POLLHUP) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        char buf[4096];
        // Reading no more than is still wanted leaves later bytes for the next call: with most at
        // 10 and 7 already held, at most 3 are taken.
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, most - got.size()));
        if (n == 0) break;
        if (n < 0) {
            // EIO is what a pseudo-terminal master gives while nobody has the terminal side open,
            // so it is retried until the deadline like the other passing errors.
            if (errno != EIO && errno != EAGAIN && errno != EINTR) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

}  // namespace

std::string read_count(int fd, std::size_t count, int timeout_ms) {
    return read_while_not(
        fd, [count](const std::string& got) { return got.size() >= count; }, count, timeout_ms);
}

std::string read_until(int fd, const std::string& pattern, int timeout_ms) {
    // The search covers everything gathered, so a pattern split over two reads is still found.
    // Bytes that came after it in the same read are consumed and returned too.
    return read_until(
        fd, [&](const std::string& got) { return got.find(pattern) != std::string::npos; }, timeout_ms);
}

std::string read_until(int fd, const std::function<bool(const std::string&)>& done, int timeout_ms) {
    return read_while_not(fd, done, std::string::npos, timeout_ms);
}

std::string read_quiet(int fd, int quiet_ms) {
    std::string got;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        // The quiet time starts afresh with each chunk, so a peer that keeps sending keeps this
        // loop going.
        if (::poll(&p, 1, quiet_ms) <= 0 || !(p.revents & POLLIN)) break;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

void write_str(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        // A short write is continued from where it stopped, but an error throws at once, including
        // EAGAIN from a full non-blocking descriptor.
        if (n <= 0) throw std::runtime_error("write to peer");
        done += static_cast<std::size_t>(n);
    }
}

// Returns in the parent straight after the fork, so a program that can't be started shows only
// later, as exit code 127 from wait_child. The entries in env are added to the inherited
// environment, and standard error stays the test's own.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, int in_fd, int out_fd) {
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(in_fd >= 0 ? in_fd : null, 0);
        ::dup2(out_fd >= 0 ? out_fd : null, 1);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The child starts with the default dispositions the test runner may have changed.
        for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
        // execv doesn't search PATH, so program must be a path, such as one from on_path.
        execv(program.c_str(), argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be written twice.
        _exit(127);
    }
    return pid;
}

int wait_child(pid_t pid, int timeout_ms) {
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            // A child ended by SIGKILL, signal 9, gives 137.
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return -1;
        }
        // Checked after waitpid, so even a timeout of 0 gives the real code of a child that has
        // already ended.
        if (ms_left(end) == 0) {
            kill(pid, SIGKILL);
            // Blocks until the killed child is reaped, so no zombie stays behind.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Only the existence of the path is awaited; its content may still be incomplete.
bool wait_for_file(const std::string& path, int timeout_ms) {
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    struct stat st {};
    while (::stat(path.c_str(), &st) != 0) {
        if (ms_left(end) == 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string file_text(const std::string& path) {
    // A file that can't be opened gives an empty string, the same as an empty file.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty entry is the current directory.
        const std::string full = (dir.empty() ? std::string(".") : dir).append("/").append(name);
        struct stat st {};
        // Directories can pass the X_OK test as well, hence the check for a regular file. The
        // first match in PATH order wins.
        if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
    }
    return {};
}

bool wait_listening(int port, int timeout_ms) {
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    char hex[8];
    // The kernel's tables write ports as four uppercase hex digits after the address, so 8080 is
    // sought as ":1F90". Comparing just the ending accepts any local address, IPv4 or IPv6.
    std::snprintf(hex, sizeof hex, ":%04X", static_cast<unsigned>(port));
    for (;;) {
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream in(table);
            std::string line;
            while (std::getline(in, line)) {
                std::istringstream fields(line);
                std::string slot, local, remote, state;
                fields >> slot >> local >> remote >> state;
                // State 0A is LISTEN.
                if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, hex) == 0) return true;
            }
        }
        if (ms_left(end) == 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int free_tcp_port() { return test_support::free_tcp_port(); }

int connect_local(int port, int timeout_ms) {
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Each attempt gets a new socket, because one whose connect failed can't be relied on for
        // another try. On success the caller owns the descriptor.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        ::close(fd);
        if (ms_left(end) == 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace fossil_peers
