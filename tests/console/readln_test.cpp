// A line read from a pipe keeps what its field holds and no more, however long the line is.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.hpp"

namespace {

struct child_run {
    int exit_code = -1;
    std::string out;
    long peak_kib = 0;  // the child's largest resident size
};

// Runs the program with its standard input fed by `feed` (writing into the descriptor it gets)
// or taken from `input_path`; stops it after `stop_after` when that is not zero.
child_run run_child(const std::vector<std::string>& argv, const std::string& input_path,
                    void (*feed)(test_support::child&), std::chrono::milliseconds stop_after = {}) {
    // Under the address sanitizer freed memory is held back for a while; that is not the
    // program's own growth.
    const char* given = getenv("ASAN_OPTIONS");
    const std::string asan = given ? given : "";
    test_support::child c(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()),
                          {{"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=1"}}, {}, input_path);
    std::thread writer([&] {
        if (feed && input_path.empty()) feed(c);
        c.close_input();
    });
    child_run res;
    if (stop_after.count() > 0) {
        // The program is meant to read on for as long as it is given; what it writes meanwhile is
        // taken so that it never waits for the test.
        c.read_until([](const std::string&) { return false; }, stop_after);
        c.kill(SIGKILL);
    }
    res.exit_code = c.finish();
    writer.join();
    res.out = c.output();
    res.peak_kib = c.max_rss_kb();
    return res;
}

// 160 MB on one line, then a second line.
void one_huge_line(test_support::child& c) {
    std::string chunk(1 << 20, 'x');
    chunk[0] = 'J';
    for (int i = 0; i < 160; ++i) {
        if (!c.write_input(chunk)) return;
        chunk[0] = 'x';
    }
    c.write_input("\r\nzweite\n");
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
