// Temporary directories, byte files and program runs for the tests.
#include "tests/support/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef ORBIT_BIN
#define ORBIT_BIN "."
#endif

namespace test_support {

temp_dir::temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orbit-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // Read-only files and directories made by a test must not stop the clean-up.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ec);
    }
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string bin_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    return std::string(ORBIT_BIN) + "/" + program;
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool have_tool(const std::string& name) {
    std::string cmd = "command -v " + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

run_result run_program(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                       const std::map<std::string, std::string>& env, const std::filesystem::path& cwd) {
    signal(SIGPIPE, SIG_IGN);  // a program that ends without reading all its input must not kill the test
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec, so that a program started meanwhile from another thread (a tmux server)
    // cannot inherit a pipe and keep this run from seeing its end.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    std::string path = bin_path(program);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    run_result r;
    std::size_t written = 0;
    bool in_open = true;
    if (input.empty()) {
        close(in_pipe[1]);
        in_open = false;
    }
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        int io = -1, oo = -1, eo = -1;
        if (in_open) {
            fds[n] = {in_pipe[1], POLLOUT, 0};
            io = n++;
        }
        if (out_open) {
            fds[n] = {out_pipe[0], POLLIN, 0};
            oo = n++;
        }
        if (err_open) {
            fds[n] = {err_pipe[0], POLLIN, 0};
            eo = n++;
        }
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (io >= 0 && (fds[io].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::write(in_pipe[1], input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            if (w < 0 && errno != EAGAIN) written = input.size();
            if (written >= input.size()) {
                close(in_pipe[1]);
                in_open = false;
            }
        }
        char buf[65536];
        if (oo >= 0 && (fds[oo].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t k = ::read(out_pipe[0], buf, sizeof buf);
            if (k > 0) r.out.append(buf, static_cast<std::size_t>(k));
            else {
                close(out_pipe[0]);
                out_open = false;
            }
        }
        if (eo >= 0 && (fds[eo].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t k = ::read(err_pipe[0], buf, sizeof buf);
            if (k > 0) r.err.append(buf, static_cast<std::size_t>(k));
            else {
                close(err_pipe[0]);
                err_open = false;
            }
        }
    }
    if (in_open) close(in_pipe[1]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

std::string without_sequences(const std::string& stream) {
    std::string s;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        const char c = stream[i];
        if (c == '\x1b') {
            if (i + 1 < stream.size() && stream[i + 1] == '[') {
                i += 2;
                while (i < stream.size() && !(stream[i] >= 0x40 && stream[i] <= 0x7E)) ++i;
            } else {
                ++i;
            }
            continue;
        }
        s += c;
    }
    return s;
}

void allow_preload(std::map<std::string, std::string>& env) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
}

}  // namespace test_support
