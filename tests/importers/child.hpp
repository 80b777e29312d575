// A built program started as a process of its own that the test watches while it runs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace child_test {

class child {
public:
    // Starts program with the arguments, the text on its standard input (closed behind it) and
    // the settings added to the test's own environment. Standard output and error go to one
    // pipe that the test reads when it wants to; until it does, a long output blocks the child.
    child(const std::string& program, const std::vector<std::string>& args, const std::string& input,
          const std::map<std::string, std::string>& env = {}, const std::filesystem::path& cwd = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> settings;
        for (char** e = environ; *e; ++e) {
            const std::string s = *e;
            if (!env.count(s.substr(0, s.find('=')))) settings.push_back(s);
        }
        for (const auto& [k, v] : env) settings.push_back(k + "=" + v);
        std::vector<char*> envp, argv;
        for (auto& s : settings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {
        }
        ::close(in[1]);
        out_ = out[0];
    }
    ~child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            finish();
        }
        if (out_ >= 0) ::close(out_);
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    // Reads what the child writes until the text has appeared or the time is up; tells which.
    bool read_until(const std::string& text, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (output_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
        }
        return true;
    }
    // Whether the process is still there (not ended, or ended but not yet reaped by us).
    bool running() {
        if (pid_ <= 0) return false;
        int st = 0;
        rusage ru{};
        pid_t r = ::wait4(pid_, &st, WNOHANG, &ru);
        if (r == 0) return true;
        record(st, ru);
        return false;
    }
    // Reads the rest of the output and waits for the end; the exit code or 128 + signal.
    int finish() {
        while (read_some(-1)) {
        }
        if (pid_ > 0) {
            int st = 0;
            rusage ru{};
            ::wait4(pid_, &st, 0, &ru);
            record(st, ru);
        }
        return exit_code_;
    }
    void kill(int sig) { if (pid_ > 0) ::kill(pid_, sig); }
    const std::string& output() const { return output_; }
    long max_rss_kb() const { return max_rss_kb_; }

private:
    bool read_some(int timeout_ms) {
        if (out_ < 0) return false;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[65536];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) {
            ::close(out_);
            out_ = -1;
            return false;
        }
        output_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    void record(int st, const rusage& ru) {
        exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        max_rss_kb_ = ru.ru_maxrss;
        pid_ = -1;
    }
    pid_t pid_ = -1;
    int out_ = -1;
    int exit_code_ = -1;
    long max_rss_kb_ = 0;
    std::string output_;
};

// A process number that no process has any more: a child that has ended and been reaped.
inline long dead_pid() {
    pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    int st;
    ::waitpid(p, &st, 0);
    return p;
}

}  // namespace child_test
