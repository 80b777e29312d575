// The program's end, run as a real process: every way out runs the steps once and in their
// order, ending signals wait for a safe moment, crashes get the signal-safe forms only.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child.hpp"
#include "tests/support/test_support.hpp"

namespace {

const std::string probe = ENDING_PROBE;

bool appears(const std::string& path) {
    return test_support::wait_until([&] { return std::filesystem::exists(path); });
}

const std::string all_steps = "exit\nline\nterminal\n";

struct way_out {
    const char* name;
    std::vector<std::string> steps;  // after the marks file; "ready" names the ready file
    int signal;                      // sent once the probe is ready, 0 for none
    int exit_code;                   // -1: any end by a crash (a sanitizer's own handler may end it its way)
    std::string marks;
};

void PrintTo(const way_out& w, std::ostream* os) { *os << w.name; }

class ending_ways : public ::testing::TestWithParam<way_out> {};

TEST_P(ending_ways, the_steps_run_once_in_order) {
    const way_out& w = GetParam();
    test_support::temp_dir dir;
    const std::string marks = (dir / "marks").string(), ready = (dir / "ready").string();
    std::vector<std::string> args{marks};
    for (const auto& step : w.steps) {
        args.push_back(step);
        if (step == "ready") args.push_back(ready);
    }
    test_support::child run(probe, args);
    ASSERT_TRUE(appears(ready));
    if (w.signal) run.kill(w.signal);
    const int code = run.finish();
    if (w.exit_code == -1) {
        EXPECT_NE(code, 0);
        EXPECT_NE(code, -1);
    } else {
        EXPECT_EQ(code, w.exit_code);
    }
    EXPECT_EQ(test_support::read_text(marks), w.marks);
}

INSTANTIATE_TEST_SUITE_P(
    every_way, ending_ways,
    ::testing::Values(
        way_out{"return", {"register", "ready"}, 0, 0, all_steps},
        way_out{"exit", {"register", "ready", "exit", "3"}, 0, 3, all_steps},
        way_out{"own_halt_then_exit", {"register", "ready", "run_steps", "exit", "1"}, 0, 1, all_steps},
        way_out{"uncaught_exception", {"register", "ready", "throw"}, 0, 128 + SIGABRT, all_steps},
        way_out{"sigterm_while_waiting", {"register", "ready", "wait"}, SIGTERM, 128 + SIGTERM, all_steps},
        way_out{"sighup_while_waiting", {"register", "ready", "wait"}, SIGHUP, 128 + SIGHUP, all_steps},
        way_out{"sigquit_while_waiting", {"register", "ready", "wait"}, SIGQUIT, 128 + SIGQUIT, all_steps},
        // Busy without a safe point: served at the next one, or two seconds later.
        way_out{"sigint_while_busy", {"register", "ready", "busy", "800", "wait"}, SIGINT, 128 + SIGINT, all_steps},
        way_out{"sigterm_while_busy_long", {"register", "ready", "busy", "60000"}, SIGTERM, 128 + SIGTERM, all_steps},
        // Nothing that needs a safe moment: the terminal's signal-safe form, at once.
        way_out{"terminal_only_sigint_while_busy",
                {"terminal_only", "ready", "busy", "60000"},
                SIGINT,
                128 + SIGINT,
                "terminal-signal\n"},
        way_out{"crash", {"register", "ready", "abort"}, 0, 128 + SIGABRT, "terminal-signal\n"},
        way_out{"segmentation_fault", {"register", "ready", "segv"}, 0, -1, "terminal-signal\n"},
        // The program's own handler comes after the steps; a signal ignored from the start stays so.
        way_out{"own_handler_after_the_steps",
                {"own_handler", "register", "ready", "wait"},
                SIGTERM,
                128 + SIGTERM,
                all_steps + "own\n"},
        way_out{"ignored_from_the_start", {"ignore_term", "register", "ready", "busy", "1500"}, SIGTERM, 0, all_steps},
        // A peer that has gone does not end the program.
        way_out{"sigpipe_ignored", {"register", "ready", "epipe"}, 0, 0, "epipe\n" + all_steps}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ending, a_stop_gives_the_terminal_back_and_takes_it_again) {
    test_support::temp_dir dir;
    const std::string marks = (dir / "marks").string(), ready = (dir / "ready").string();
    test_support::child run(probe, {marks, "register", "stop_hooks", "ready", ready, "wait"});
    ASSERT_TRUE(appears(ready));
    run.kill(SIGTSTP);
    test_support::wait_until([&] { return test_support::read_text(marks) == "stop\n"; });
    EXPECT_EQ(test_support::read_text(marks), "stop\n");
    run.kill(SIGCONT);
    test_support::wait_until([&] { return test_support::read_text(marks) == "stop\ncont\n"; });
    run.kill(SIGTERM);
    EXPECT_EQ(run.finish(), 128 + SIGTERM);
    EXPECT_EQ(test_support::read_text(marks), "stop\ncont\n" + all_steps);
}

}  // namespace
