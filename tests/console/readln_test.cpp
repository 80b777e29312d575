// A line read from a pipe keeps what its field holds and no more, however long the line is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct child_run {
    int exit_code = -1;
    std::string out;
    long peak_kib = 0;  // the child's largest resident size
};

// Runs the program with its standard input fed by `feed` (writing into the descriptor it gets)
// or taken from `input_path`; stops it after `stop_after` when that is not zero.
child_run run_child(const std::vector<std::string>& argv, const std::string& input_path,
                    void (*feed)(int), std::chrono::milliseconds stop_after = {}) {
    child_run res;
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return res;
    pid_t pid = fork();
    if (pid == 0) {
        // Under the address sanitizer freed memory is held back for a while; that is not the
        // program's own growth.
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=1").c_str(), 1);
        int in = input_path.empty() ? in_pipe[0] : ::open(input_path.c_str(), O_RDONLY);
        dup2(in, 0);
        dup2(out_pipe[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    std::thread writer([&] {
        if (feed && input_path.empty()) feed(in_pipe[1]);
        close(in_pipe[1]);
    });
    std::thread stopper;
    if (stop_after.count() > 0) stopper = std::thread([&] {
        std::this_thread::sleep_for(stop_after);
        kill(pid, SIGKILL);
    });
    char buf[4096];
    ssize_t n;
    while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) res.out.append(buf, static_cast<std::size_t>(n));
    close(out_pipe[0]);
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    writer.join();
    if (stopper.joinable()) stopper.join();
    res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    res.peak_kib = ru.ru_maxrss;
    return res;
}

// 160 MB on one line, then a second line.
void one_huge_line(int fd) {
    signal(SIGPIPE, SIG_IGN);
    std::string chunk(1 << 20, 'x');
    chunk[0] = 'J';
    for (int i = 0; i < 160; ++i) {
        if (write(fd, chunk.data(), chunk.size()) < 0) return;
        chunk[0] = 'x';
    }
    const char rest[] = "\r\nzweite\n";
    if (write(fd, rest, sizeof rest - 1) < 0) return;
}

constexpr long bounded_kib = 150 * 1024;  // far below the line, far above any program's own

TEST(console_readln, a_huge_line_keeps_its_field_and_the_next_line_is_read) {
    auto r = run_child({CONSOLE_PROBE, "two_lines"}, {}, one_huge_line);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("first: 4A 78 78 78 78 78 78 78 78 78\n"), std::string::npos) << r.out.substr(0, 400);
    EXPECT_NE(r.out.find("second: zweite\n"), std::string::npos) << r.out.substr(0, 400);
    EXPECT_LT(r.peak_kib, bounded_kib);
}

TEST(console_readln, an_endless_line_from_dev_zero_does_not_grow_the_program) {
    // The line never ends, so the program reads on until it is stopped; what it holds stays small.
    const std::vector<std::string> programs[] = {{CONSOLE_PROBE, "two_lines"}, {ORBIT_BIN "/listimport"}};
    for (const auto& argv : programs) {
        auto r = run_child(argv, "/dev/zero", nullptr, std::chrono::seconds(4));
        EXPECT_EQ(r.exit_code, 128 + SIGKILL) << argv[0] << " did not read on: " << r.out;
        EXPECT_LT(r.peak_kib, bounded_kib) << argv[0];
    }
}

}  // namespace
