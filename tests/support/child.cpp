// Child processes for the tests: started with their settings, read until a pattern, reaped.
#include "tests/support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "tests/support/test_support.hpp"

extern char** environ;

namespace test_support {

child::child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
             const std::filesystem::path& input_file, const std::filesystem::path& error_file) {
    // A child that ends without reading all its input must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    // Close-on-exec, so that no other program the test starts (a tmux server) inherits a pipe and
    // keeps this child's end from being seen.
    if (input_file.empty() && ::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    // Everything the child needs is made before the fork: after it, a test with threads may only
    // make async-signal-safe calls.
    std::vector<std::string> settings;
    for (char** e = environ; *e; ++e) {
        const std::string s = *e;
        if (!env.count(s.substr(0, s.find('=')))) settings.push_back(s);
    }
    for (const auto& [k, v] : env) settings.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : settings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> all{bin_path(program)};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string input_path = input_file.string();
    const std::string error_path = error_file.string();

    pid_ = ::fork();
    if (pid_ < 0) return;
    if (pid_ == 0) {
        const int from = input_path.empty() ? in[0] : ::open(input_path.c_str(), O_RDONLY);
        if (from < 0) ::_exit(126);
        ::dup2(from, 0);
        ::dup2(out[1], 1);
        const int err = error_path.empty() ? out[1] : ::open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0) ::_exit(126);
        ::dup2(err, 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        // The child starts with the default dispositions that the test (or its runner) changed:
        // an ignored signal would stay ignored across the exec.
        for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (in[0] >= 0) ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
}

child::~child() {
    close_input();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    if (out_ >= 0) ::close(out_);
}

bool child::write_input(std::string_view text) {
    while (!text.empty() && in_ >= 0) {
        const ssize_t n = ::write(in_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return text.empty();
}

void child::close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

bool child::read_until(const std::string& text, std::chrono::milliseconds limit) {
    return read_until([&text](const std::string& all) { return all.find(text) != std::string::npos; }, limit);
}

bool child::read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done(output_)) return true;
        // Once the time is up, what is waiting already is still taken.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (!read_some(static_cast<int>(std::max<std::int64_t>(left.count(), 0)))) return done(output_);
    }
}

bool child::running() {
    if (pid_ <= 0) return false;
    int st = 0;
    rusage ru{};
    const pid_t r = ::wait4(pid_, &st, WNOHANG, &ru);
    if (r == 0) return true;
    if (r == pid_) record(st, ru.ru_maxrss);
    return false;
}

int child::finish(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(SIGKILL);
            break;
        }
        if (!read_some(static_cast<int>(left.count())) && out_ < 0) break;
    }
    while (read_some(-1)) {
    }
    if (pid_ > 0) {
        int st = 0;
        rusage ru{};
        while (::wait4(pid_, &st, 0, &ru) < 0 && errno == EINTR) {
        }
        record(st, ru.ru_maxrss);
    }
    return exit_code_;
}

void child::kill(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

bool child::read_some(int timeout_ms) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    if (r <= 0) return false;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) < 0 && errno == EINTR) {
    }
    if (n <= 0) {
        ::close(out_);
        out_ = -1;
        return false;
    }
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
}

void child::record(int status, long max_rss_kb) {
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    max_rss_kb_ = max_rss_kb;
    pid_ = -1;
}

long dead_pid() {
    const pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    int st = 0;
    ::waitpid(p, &st, 0);
    return p;
}

}  // namespace test_support
