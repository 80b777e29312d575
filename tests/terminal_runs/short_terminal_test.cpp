// listimport on a terminal of 12 rows shows every line a pipe gets, in order, the last ones on
// the screen.
#include <gtest/gtest.h>

#include "tests/console/tmux_session.hpp"
#include "tests/support/test_support.hpp"

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using tmux_testing::shell_quote;

// Splits at newlines and strips the spaces at each line's end, so pipe output can be compared with
// other text row by row. A closing newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        // A last line without a newline runs to the end of the text; start then lands past the end
        // and the loop stops.
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        while (!line.empty() && line.back() == ' ') line.pop_back();  // tmux keeps trailing blanks off
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

void make_tree(const fs::path& root) {
    fs::create_directories(root / "src");
    fs::create_directories(root / "area");
    // Binary mode keeps the "\r\n" as written. The stream is closed when the function returns, so
    // the list is complete before a program reads it.
    std::ofstream list(root / "src" / "files.bbs", std::ios::binary);
    for (int i = 1; i <= 3; ++i) {
        std::string name = "DATEI" + std::to_string(i) + ".ZIP";
        std::ofstream(root / "src" / name, std::ios::binary) << std::string(static_cast<std::size_t>(1000 * i), 'x');
        list << name << " Beschreibung " << i << "\r\n";
    }
    test_support::write_bytes(root / "area" / "files.dat", std::vector<std::uint8_t>(107, 0));
}

TEST(short_terminal, listimport_shows_every_line_at_twelve_rows) {
    if (!tmux_testing::available()) GTEST_SKIP() << "tmux is not installed";
    test_support::temp_dir piped_dir, shown_dir;
    // Each run gets a tree of its own, so what the first import does to its area cannot change the
    // lines of the second.
    const fs::path piped_root = piped_dir / "t", shown_root = shown_dir / "t";
    make_tree(piped_root);
    make_tree(shown_root);
    const std::map<std::string, std::string> env = {{"ORBIT_CLOCK", "1996-03-24 10:30:00"}, {"NO_COLOR", "1"}};

    // The same run through a pipe: the lines a screen would show, one by one. Both trees have
    // paths of the same length, so the lines are the same.
    auto piped = test_support::run_program(
        "listimport", {}, (piped_root / "src").string() + "\n" + (piped_root / "area").string() + "\nSysop\n", env);
    ASSERT_EQ(piped.exit_code, 0) << piped.out;
    auto want = lines_of(piped.out);
    while (!want.empty() && want.back().empty()) want.pop_back();
    for (auto& line : want) {
        auto at = line.find(piped_root.string());
        if (at != std::string::npos) line.replace(at, piped_root.string().size(), shown_root.string());
    }
    // With twelve lines or fewer nothing would have to scroll, and the comparison below would say
    // nothing about lost rows.
    ASSERT_GT(want.size(), 12u) << "the run must be longer than the terminal";

    tmux_testing::session s(shown_dir.path(), shell_quote(test_support::bin_path("listimport")), 80, 12, env);
    const std::pair<std::string, std::string> dialogue[] = {
        {"Quellverzeichnis:", (shown_root / "src").string()},
        {"Verzeichnis mit der files.dat:", (shown_root / "area").string()},
        {"Uploadername", "Sysop"},
    };
    // Each answer is typed once its prompt is on the screen; the order is that of the lines fed to
    // the piped run.
    for (const auto& [prompt, answer] : dialogue) {
        ASSERT_TRUE(s.wait_for_text(prompt)) << s.screen();
        s.type(answer);
        s.keys({"Enter"});
    }
    ASSERT_EQ(s.wait_exit(), 0) << s.screen();
    auto shown = s.rows_with_history();
    while (!shown.empty() && shown.back().empty()) shown.pop_back();
    // Guards the next line: with fewer rows than wanted, the start of the tail would lie before
    // the first row.
    ASSERT_GE(shown.size(), want.size());
    // With 20 rows shown and 18 wanted, rows 2 to 19 are compared, counted from 0; extra rows
    // above them are ignored.
    std::vector<std::string> tail(shown.end() - static_cast<long>(want.size()), shown.end());
    EXPECT_EQ(tail, want);
    // Looks at the screen alone, not the history, so the closing message has to be within the
    // visible rows.
    EXPECT_NE(s.screen().find("erfolgreich importiert !"), std::string::npos) << s.screen();
}

}  // namespace
