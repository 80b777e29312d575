// charchart in a real terminal (tmux): 256 lines, each glyph where it belongs, the bell, the
// step back, the line feed and the carriage return carried out, and the pause after each line
// (on a held clock, so that the pauses pass in no time).
#include "charchart/chart.hpp"
#include "formats/cp437.hpp"
#include "platform/wait_clock/wait_clock.hpp"
#include "platform/console/console.hpp"
#include "tests/console/tmux_session.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

using namespace std::chrono_literals;

// The rows a terminal shows for the chart: the codes 7, 8 and 13 leave only the number (the
// blanks behind it are not kept by tmux), 10 leaves an empty row behind its own.
std::vector<std::string> expected_rows() {
    std::vector<std::string> rows;
    for (int c = 0; c <= 255; ++c) {
        std::string n = std::to_string(c);
        if (c == 7 || c == 8 || c == 13) {
            rows.push_back(n);
        } else if (c == 10) {
            rows.push_back(n);
            rows.push_back("");
        } else if (c == 0 || c == 32) {
            rows.push_back(n);  // a blank glyph
        } else {
            rows.push_back(n + "   " + cp437::glyph_utf8(static_cast<std::uint8_t>(c)));
        }
    }
    return rows;
}

const std::map<std::string, std::string> held_clock{{"ORBIT_WAIT_CLOCK", "held"}};

// The last row of the screen that holds anything but blanks.
std::string last_written_row() {
    for (int row = console::cursor_row(); row >= 1; --row) {
        std::string text = console::row_text(row);
        if (text.find_first_not_of(std::string(" \0", 2)) != std::string::npos) return text;
    }
    return {};
}

TEST(charchart, a_pause_of_100_ms_after_each_of_the_256_lines) {
    console::reset();
    wait_clock::use_manual(0);
    // Halfway through each pause the line before it is the last one on the screen, and the next
    // one has not come yet.
    std::vector<std::string> seen(256);
    for (int c = 0; c <= 255; ++c)
        wait_clock::at_ms(100 * c + 50, [&seen, c] { seen[static_cast<std::size_t>(c)] = last_written_row(); });
    charchart::show_chart();
    const std::int64_t took = wait_clock::now_ms();
    wait_clock::use_real();
    EXPECT_EQ(took, 25600) << "a pause of 100 ms after each of the 256 lines";
    for (int c = 0; c <= 255; ++c) {
        const std::string number = std::to_string(c);
        EXPECT_EQ(seen[static_cast<std::size_t>(c)].substr(0, number.size() + 3), number + "   ")
            << "during the pause after line " << c;
    }
}

TEST(charchart, the_chart_in_a_terminal_and_through_a_pipe) {
    if (!tmux_testing::available()) GTEST_SKIP() << "tmux is not installed";
    test_support::temp_dir dir;
    // Both runs at once, on a held clock: the pauses are the in-process test's below. The piped
    // one starts only when the tmux server is up, so the server cannot inherit its pipe and keep
    // it open for ever.
    tmux_testing::session s(dir.path(),
                            "printf 'vorher\\n'; " + tmux_testing::shell_quote(test_support::bin_path("charchart")), 80,
                            25, held_clock, true);
    auto piped = std::async(std::launch::async,
                            [] { return test_support::run_program("charchart", {}, {}, held_clock); });
    ASSERT_EQ(s.wait_exit(60s), 0);

    auto rows = s.rows_with_history();
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], "vorher");  // the chart starts where the cursor was; nothing is cleared
    std::vector<std::string> chart(rows.begin() + 1, rows.end());
    auto want = expected_rows();
    ASSERT_EQ(chart.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(chart[i], want[i]) << "row " << i;
    // No glyph shows for the four codes that are carried out.
    std::string all;
    for (const auto& r : chart) all += r + "\n";
    for (int c : {7, 8, 10, 13})
        EXPECT_EQ(all.find(cp437::glyph_utf8(static_cast<std::uint8_t>(c))), std::string::npos) << c;
    EXPECT_NE(all.find("1   ☺\n"), std::string::npos);
    EXPECT_NE(all.find("27   ←\n"), std::string::npos);
    EXPECT_NE(all.find("26   →\n"), std::string::npos);
    EXPECT_TRUE(s.bell_rang());

    // Through a pipe the same chart comes as plain lines, without the bell and the step back.
    auto r = piped.get();
    EXPECT_EQ(r.exit_code, 0);
    std::string plain;
    for (int c = 0; c <= 255; ++c) {
        plain += std::to_string(c) + "   ";
        if (c == 10) plain += "\n";
        else if (c != 7 && c != 8 && c != 13) plain += cp437::glyph_utf8(static_cast<std::uint8_t>(c));
        plain += "\n";
    }
    EXPECT_EQ(r.out, plain);
}

}  // namespace

TEST(charchart_options, help_and_version_answer_without_the_chart) {
    for (std::string option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        auto started = std::chrono::steady_clock::now();
        auto r = test_support::run_program("charchart", {option});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.out.find(option == "--help" ? "Aufruf: charchart" : "charchart (Orbit-Werkzeuge)"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("255"), std::string::npos) << "the chart ran";
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "the chart's pauses ran";
    }
}
