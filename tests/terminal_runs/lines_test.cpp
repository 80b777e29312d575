// A line is on the screen as soon as it has ended, before the long step behind it, on a terminal
// and through a pipe; a Ctrl-C in that step leaves it there. Lines written as a group are there
// as soon as the group ends.
#include <gtest/gtest.h>

#include "tests/terminal_runs/pty_run.hpp"

namespace {

struct line_case {
    const char* name;
    bool pipe;
    bool flush_before_step;  // the program flushes its unended line before the step
    bool group = false;      // the program writes its lines as one group before the step
};

void PrintTo(const line_case& c, std::ostream* os) { *os << c.name; }

class lines_reach_the_screen : public ::testing::TestWithParam<line_case> {};

TEST_P(lines_reach_the_screen, before_the_long_step_and_after_ctrl_c) {
    const auto& c = GetParam();
    pty_testing::pty_run run;
    run.program = CONSOLE_PROBE;
    run.args = {"long_step"};
    if (c.flush_before_step) run.args.push_back("flush");
    if (c.group) run.args.push_back("group");
    run.output_to_pipe = c.pipe;
    run.timeout = std::chrono::seconds(20);  // the probe's step never ends by itself
    const std::string awaited = c.flush_before_step ? "Schritt 2 ohne Zeilenende"
                              : c.group             ? "Gruppe 3 fertig"
                                                    : "Schritt 1 fertig";
    bool interrupted = false;
    run.on_output = [&](const std::string& out) -> std::string {
        if (interrupted || out.find(awaited) == std::string::npos) return {};
        interrupted = true;
        return "\x03";
    };
    auto r = pty_testing::run(run);
    EXPECT_TRUE(interrupted) << "the line did not show while the program was in its step: " << r.output;
    EXPECT_EQ(r.exit_code, 128 + SIGINT);
    EXPECT_TRUE(r.modes_restored);
    EXPECT_NE(pty_testing::without_sequences(r.output).find("Schritt 1 fertig"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(forms, lines_reach_the_screen,
                         ::testing::Values(line_case{"terminal", false, false}, line_case{"pipe", true, false},
                                           line_case{"terminal_flushed", false, true},
                                           line_case{"pipe_flushed", true, true},
                                           line_case{"terminal_group", false, false, true},
                                           line_case{"pipe_group", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
