// The exact bytes a picture's sequences become on a real terminal: what the old driver knew,
// written anew with numbers a screen can use.
#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"
#include "tests/terminal_runs/pty_run.hpp"

#include <regex>

namespace {

std::string digits(int n, char d) { return std::string(static_cast<std::size_t>(n), d); }

TEST(console_picture_bytes, history_stays_and_huge_numbers_are_clamped) {
    test_support::temp_dir dir;
    test_support::write_text(dir / "bild",
                             "\x1b[3J\x1b[2J"
                             "\x1b[" +
                                 digits(30, '9') + ";" + digits(29, '0') +
                                 "5HA"
                                 "\x1b[" +
                                 digits(29, '0') +
                                 "2;1HB"
                                 "\x1b[" +
                                 digits(30, '9') +
                                 "CC"
                                 "\x1b[38;5;1;2;41;" +
                                 digits(30, '4') +
                                 "mD"
                                 "\x1b[2K\x1b[99J\x1b[7sE");
    pty_testing::pty_run run;
    run.program = CONSOLE_PROBE;
    run.args = {"picture", (dir / "bild").string()};
    run.on_output = [](const std::string& out) { return out.find("keine Taste") != std::string::npos ? "x" : ""; };
    auto r = pty_testing::run(run);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output.find("\x1b[3J"), std::string::npos) << "the terminal's history was emptied";
    EXPECT_EQ(r.output.find("\x1b[99J"), std::string::npos);
    EXPECT_EQ(r.output.find("38;"), std::string::npos);
    EXPECT_TRUE(std::regex_search(r.output, std::regex("\x1b\\[2J\x1b\\[H")));
    // Each sequence as the old driver understood it, at the edge of the 80 x 25 screen.
    for (const std::string want : {"\x1b[25;5HA", "\x1b[2;1HB", "\x1b[80CC", "\x1b[5;1;41mD", "\x1b[K", "\x1b[sE"})
        EXPECT_NE(r.output.find(want), std::string::npos) << testing::PrintToString(want);
    // No number longer than a screen needs reaches the terminal.
    EXPECT_FALSE(std::regex_search(r.output, std::regex("\x1b\\[[0-9;]*[0-9]{5}"))) << testing::PrintToString(r.output);
}

}  // namespace
