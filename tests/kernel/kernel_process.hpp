// A program running in the background for the board tests: the kernel stand-in, or a program on a line.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "formats/board.hpp"
#include "platform/memory/memory.hpp"
#include "tests/support/child.hpp"
#include "tests/support/test_support.hpp"

namespace board_testing {

// Waits until `ready` holds, polling; false when `limit` ran out first.
inline bool eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// What a program on a line reported on its standard output, one "name=value" a line.
inline std::map<std::string, std::string> report_of(const std::string& out) {
    std::map<std::string, std::string> r;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t nl = out.find('\n', at), eq = out.find('=', at);
        if (nl == std::string::npos) nl = out.size();
        if (eq < nl) r[out.substr(at, eq - at)] = out.substr(eq + 1, nl - eq - 1);
        at = nl + 1;
    }
    return r;
}

// The board of the running kernel, attached in this process as any program on the box would.
inline formats::older::message_typ* attach_board(const std::filesystem::path& mailbox) {
    auto p = memory::parse_publication(testing_support::read_text(mailbox / "mail" / "system.krl"));
    if (memory::attach(p.mapping_path) != memory::result::ok) return nullptr;
    return memory::resolve_as<formats::older::message_typ>(p.where);
}

class background {
public:
    // Starts program with args; its standard output and error go to files in `logs`. Its standard
    // input is empty, or with `keyboard` a pipe that `type` writes into.
    background(const std::string& program, const std::vector<std::string>& args,
               const std::filesystem::path& logs, const std::map<std::string, std::string>& env = {},
               bool keyboard = false)
        : out_(logs / ("out-" + std::to_string(counter()))), err_(out_.string() + ".err") {
        std::string path = testing_support::bin_path(program);
        int keys[2] = {-1, -1};
        if (keyboard && ::pipe(keys) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int n = keyboard ? keys[0] : ::open("/dev/null", O_RDONLY);
            dup2(n, 0);
            if (keyboard) ::close(keys[1]);
            dup2(o, 1);
            dup2(e, 2);
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(path.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        if (keyboard) {
            ::close(keys[0]);
            keys_ = keys[1];
        }
    }
    ~background() {
        if (keys_ >= 0) ::close(keys_);
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    background(const background&) = delete;
    background& operator=(const background&) = delete;

    pid_t pid() const { return pid_; }
    // Keys for a program started with a keyboard.
    void type(const std::string& keys) {
        if (keys_ >= 0 && ::write(keys_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
            throw std::runtime_error("the keys did not go in");
    }
    std::string out() const { return testing_support::read_text(out_); }
    std::string err() const { return testing_support::read_text(err_); }

    // Whether the program has ended (without waiting).
    bool ended() {
        if (done_) return true;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) finish(st);
        return done_;
    }
    // Waits for the end; the exit code, or 128 + signal.
    int wait() {
        if (!done_) {
            int st = 0;
            while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
            finish(st);
        }
        return code_;
    }
    int stop(int sig = SIGTERM) {
        if (!done_) kill(pid_, sig);
        return wait();
    }

private:
    static int counter() {
        static int n = 0;
        return n++;
    }
    void finish(int st) {
        done_ = true;
        code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
    int keys_ = -1;
    bool done_ = false;
    int code_ = -1;
};

// Stops a program with the signal and waits for its end; the exit code, or 128 + signal. One that
// has ended already just answers how.
inline int stop(testing_support::child& program, int sig = SIGTERM) {
    program.kill(sig);
    return program.finish();
}

// The kernel stand-in resident on a mailbox directory, until the object goes.
class resident_kernel {
public:
    explicit resident_kernel(const std::filesystem::path& mailbox, std::vector<std::string> extra = {})
        : mailbox_(mailbox), errors_(mailbox / ("kernel-" + std::to_string(counter()) + ".err")),
          process_(testing_support::kernel_program, with(mailbox, extra), {}, {}, "/dev/null", errors_) {
        // It says so once system.krl holds the board's address; an old system.krl may be there before.
        if (!process_.read_until("resident") || !process_.running())
            throw std::runtime_error("the kernel did not publish its board: " + testing_support::read_text(errors_));
    }
    ~resident_kernel() { stop(SIGTERM); }
    // Ends the kernel with the signal; how it ended.
    int stop(int sig = SIGTERM) { return board_testing::stop(process_, sig); }
    // Runs a subcommand of the kernel on this mailbox.
    testing_support::run_result command(const std::vector<std::string>& args) const {
        return testing_support::run_program(testing_support::kernel_program, with(mailbox_, args));
    }

private:
    static int counter() {
        static int n = 0;
        return n++;
    }
    static std::vector<std::string> with(const std::filesystem::path& mailbox, const std::vector<std::string>& rest) {
        std::vector<std::string> a{mailbox.string()};
        a.insert(a.end(), rest.begin(), rest.end());
        return a;
    }
    std::filesystem::path mailbox_;
    std::filesystem::path errors_;
    testing_support::child process_;
};

}  // namespace board_testing
