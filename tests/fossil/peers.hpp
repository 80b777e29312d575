// Real peers for the FOSSIL tests: pseudo-terminal pairs, child processes, sockets, waiting.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fossil_peers {

// A pseudo-terminal pair whose terminal side is closed again, for a backend to open by name.
struct pty_pair {
    int master = -1;
    std::string slave;
    pty_pair();
    ~pty_pair();
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;
    void close_master();
};

// Whether the other side of a descriptor has hung up.
bool hung_up(int fd);

// Bytes that arrive on fd until `count` are there or timeout_ms pass.
std::string read_count(int fd, std::size_t count, int timeout_ms = 30000);
// Bytes that arrive on fd until they hold `pattern` or timeout_ms pass (a guard against a hang,
// not a time the other side is given).
std::string read_until(int fd, const std::string& pattern, int timeout_ms = 30000);
// The same until `done` holds for everything read so far.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done, int timeout_ms = 30000);
// Bytes that arrive on fd until none has come for quiet_ms: only for what may be left over or
// for showing that nothing comes, never to wait for the other side to be done.
std::string read_quiet(int fd, int quiet_ms = 300);
void write_str(int fd, const std::string& s);

// A child process running program with args; extra environment; descriptors for its standard
// input and output (-1: /dev/null).
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, int in_fd = -1, int out_fd = -1);
// Its exit code, 128 + signal, or -1 after timeout_ms (the child is then killed).
int wait_child(pid_t pid, int timeout_ms = 20000);

bool wait_for_file(const std::string& path, int timeout_ms = 10000);
std::string file_text(const std::string& path);

// Where a tool is found on PATH, the way a shell finds it; empty when it is not there.
std::string on_path(const std::string& name);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();
// A connection to 127.0.0.1:port, tried until timeout_ms; -1 when none came.
int connect_local(int port, int timeout_ms = 5000);
// Whether a socket listens on the TCP port within timeout_ms, seen in the kernel's table
// without connecting (a door's listening line would take a probe for its caller).
bool wait_listening(int port, int timeout_ms = 10000);

// A spawned child that is killed and reaped when the test leaves early, so that no door is
// left waiting for a caller while it holds the test's output open.
class child_guard {
public:
    explicit child_guard(pid_t pid) : pid_(pid) {}
    ~child_guard() {
        if (pid_ > 0) wait_child(pid_, 0);
    }
    child_guard(const child_guard&) = delete;
    child_guard& operator=(const child_guard&) = delete;
    // The exit code as wait_child gives it; afterwards the guard has nothing left to do.
    int finish(int timeout_ms = 20000) {
        const int code = wait_child(pid_, timeout_ms);
        pid_ = -1;
        return code;
    }

private:
    pid_t pid_;
};

}  // namespace fossil_peers
