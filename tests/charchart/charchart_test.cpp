// charchart in a real terminal (tmux): 256 lines, each glyph where it belongs, the bell, the
// step back, the line feed and the carriage return carried out, and the pause after each line.
#include "formats/cp437.hpp"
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

TEST(charchart, the_chart_in_a_terminal_and_through_a_pipe) {
    if (!tmux_testing::available()) GTEST_SKIP() << "tmux is not installed";
    testing_support::temp_dir dir;
    // Both runs at once: each one lasts its 26 seconds. The piped one starts only when the tmux
    // server is up, so the server cannot inherit its pipe and keep it open for ever.
    auto started = std::chrono::steady_clock::now();
    tmux_testing::session s(dir.path(), "printf 'vorher\\n'; " + tmux_testing::shell_quote(testing_support::bin_path("charchart")),
                            80, 25, {}, true);
    auto piped = std::async(std::launch::async, [] { return testing_support::run_program("charchart", {}); });
    ASSERT_EQ(s.wait_exit(60s), 0);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 25s) << "a pause of 100 ms after each of the 256 lines";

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
    for (int c : {7, 8, 10, 13}) EXPECT_EQ(all.find(cp437::glyph_utf8(static_cast<std::uint8_t>(c))), std::string::npos) << c;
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
        auto r = testing_support::run_program("charchart", {option});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.out.find(option == "--help" ? "Aufruf: charchart" : "charchart (Orbit-Werkzeuge)"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("255"), std::string::npos) << "the chart ran";
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "the chart's pauses ran";
    }
}
