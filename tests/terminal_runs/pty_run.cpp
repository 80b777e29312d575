// The pseudo-terminal runner of the end-to-end runs: fork onto the slave side, read the master.
#include "tests/terminal_runs/pty_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace pty_testing {
namespace {

void write_all(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

bool same_modes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag &&
           a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

}  // namespace

pty_result run(const pty_run& r) {
    pty_result res;
    int master = -1, slave = -1;
    struct winsize ws {};
    ws.ws_row = static_cast<unsigned short>(r.rows);
    ws.ws_col = static_cast<unsigned short>(r.columns);
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return res;
    termios before{};
    tcgetattr(slave, &before);
    int out_pipe[2] = {-1, -1};
    if (r.output_to_pipe && pipe2(out_pipe, O_CLOEXEC) != 0) return res;
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(r.output_to_pipe ? out_pipe[1] : slave, 1);
        dup2(r.output_to_pipe ? out_pipe[1] : slave, 2);
        if (slave > 2) close(slave);
        close(master);
        if (!r.cwd.empty() && chdir(r.cwd.c_str()) != 0) _exit(127);
        for (const auto& [k, v] : r.env) setenv(k.c_str(), v.c_str(), 1);
        if (!getenv("TERM")) setenv("TERM", "xterm", 1);
        if (r.address_space_limit) {
            struct rlimit lim {
                r.address_space_limit, r.address_space_limit
            };
            setrlimit(RLIMIT_AS, &lim);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(r.program.c_str()));
        for (const auto& a : r.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(r.program.c_str(), argv.data());
        _exit(127);
    }
    // The slave stays open here, so the terminal outlives the program and its modes can be read.
    auto deadline = std::chrono::steady_clock::now() + r.timeout;
    std::size_t next_answer = 0, answered_queries = 0, seen_for_callback = 0;
    int status = 0;
    bool ended = false;
    if (r.output_to_pipe) close(out_pipe[1]);
    const int out_fd = r.output_to_pipe ? out_pipe[0] : master;
    auto read_some = [&](int timeout_ms) {
        struct pollfd p = {out_fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[65536];
        ssize_t n = read(out_fd, buf, sizeof buf);
        if (n <= 0) return false;
        res.output.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    while (!ended) {
        read_some(20);
        // A terminal answers where its cursor is; this one stands at the top left.
        std::size_t q = 0, count = 0;
        while ((q = res.output.find("\x1b[6n", q)) != std::string::npos) ++count, q += 4;
        for (; answered_queries < count; ++answered_queries) write_all(master, "\x1b[1;1R");
        if (next_answer < r.dialogue.size() && res.output.find(r.dialogue[next_answer].first) != std::string::npos) {
            write_all(master, r.dialogue[next_answer].second + "\r");
            ++next_answer;
        }
        if (r.on_output && res.output.size() != seen_for_callback) {
            seen_for_callback = res.output.size();
            std::string typed = r.on_output(res.output);
            if (!typed.empty()) write_all(master, typed);
        }
        if (waitpid(pid, &status, WNOHANG) == pid) ended = true;
        if (!ended && std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(master);
            close(slave);
            if (r.output_to_pipe) close(out_pipe[0]);
            return res;
        }
    }
    while (read_some(50)) {
    }
    termios after{};
    tcgetattr(slave, &after);
    res.modes_restored = same_modes(before, after);
    res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    close(master);
    close(slave);
    if (r.output_to_pipe) close(out_pipe[0]);
    return res;
}

}  // namespace pty_testing
