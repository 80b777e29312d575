// hdrtab, acctmig and listimport on a real terminal, each writing far more than one buffer full.
#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"
#include "tests/terminal_runs/pty_run.hpp"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::bin_path;
using test_support::temp_dir;

// What every run must show: a clean end, the terminal's modes and colours given back.
void expect_clean_end(const pty_testing::pty_result& r, const std::string& last_line) {
    EXPECT_EQ(r.exit_code, 0) << r.output.substr(r.output.size() > 2000 ? r.output.size() - 2000 : 0);
    EXPECT_TRUE(r.modes_restored);
    const std::string text = pty_testing::without_sequences(r.output);
    auto last = text.rfind(last_line);
    EXPECT_NE(last, std::string::npos) << "the last line never reached the terminal";
    // The colours are reset after everything the program wrote.
    auto reset = r.output.rfind("\x1b[0m");
    auto last_raw = r.output.rfind(last_line);
    EXPECT_NE(reset, std::string::npos);
    if (reset != std::string::npos && last_raw != std::string::npos) {
        EXPECT_GT(reset, last_raw);
    }
}

TEST(terminal_runs, hdrtab_indexes_thirty_thousand_messages) {
    temp_dir d;
    const int count = 30000;
    ASSERT_EQ(test_support::run_program(GEN_MSGBASE, {d.str(), std::to_string(count)}).exit_code, 0);
    pty_testing::pty_run run;
    run.program = bin_path("hdrtab");
    run.args = {d.str()};
    auto r = pty_testing::run(run);
    expect_clean_end(r, "Bearbeite Nr.: " + std::to_string(count));
    EXPECT_GT(r.output.size(), std::size_t{1} << 20);
    EXPECT_EQ(fs::file_size(d / "mails.idx"), std::uintmax_t{185} * count);
}

TEST(terminal_runs, acctmig_converts_eight_thousand_users) {
    temp_dir d;
    const int count = 8000;
    auto made = pty_testing::acctmig_on(d, count);
    ASSERT_TRUE(made) << "the users could not be made";
    pty_testing::pty_run run = *made;
    auto r = pty_testing::run(run);
    expect_clean_end(r, "Bearbeite User Nr.: " + std::to_string(count));
    EXPECT_EQ(fs::file_size(d / "mail" / "users.dat"), std::uintmax_t{7635} * count);
    // Nothing of the run's own is left beside the two files.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(d / "mail")) ++entries;
    EXPECT_EQ(entries, 2u);
}

// Every user's progress line reaches the terminal (and so its scrollback), as it does through a
// pipe, although the lines of a batch of users are written together.
TEST(terminal_runs, acctmig_shows_every_users_line_on_a_terminal) {
    temp_dir d;
    const int count = 1000;
    auto made = pty_testing::acctmig_on(d, count);
    ASSERT_TRUE(made) << "the users could not be made";
    pty_testing::pty_run run = *made;
    const auto r = pty_testing::run(run);
    ASSERT_EQ(r.exit_code, 0);
    const std::string text = pty_testing::without_sequences(r.output);
    std::vector<int> missing;
    std::size_t from = 0;
    for (int i = 1; i <= count; ++i) {
        const std::string line = "Bearbeite User Nr.: " + std::to_string(i);
        // The number ends where the next line's text or the end begins; each comes after the one
        // before it.
        bool seen = false;
        for (auto at = text.find(line, from); at != std::string::npos; at = text.find(line, at + 1)) {
            const std::size_t after = at + line.size();
            if (after == text.size() || !std::isdigit(static_cast<unsigned char>(text[after]))) {
                seen = true;
                from = after;
                break;
            }
        }
        if (!seen) missing.push_back(i);
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << count
                                 << " lines never reached the terminal in order, the first "
                                 << (missing.empty() ? 0 : missing.front());
}

TEST(terminal_runs, listimport_imports_three_thousand_files) {
    temp_dir d;
    const int count = 3000;
    fs::create_directory(d / "src");
    fs::create_directory(d / "area");
    {
        std::ofstream list(d / "src" / "files.bbs", std::ios::binary);
        for (int i = 1; i <= count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "F%05d.TXT", i);
            std::ofstream(d / "src" / name, std::ios::binary) << "Datei " << i << "\r\n";
            list << name << " Beschreibung der Datei Nummer " << i << "\r\n";
        }
    }
    test_support::write_bytes(d / "area" / "files.dat", std::vector<std::uint8_t>(107, 0));
    pty_testing::pty_run run;
    run.program = bin_path("listimport");
    run.env = {{"ORBIT_CLOCK", "1996-03-24 10:30:00"}};
    run.dialogue = {{"Quellverzeichnis:", (d / "src").string()},
                    {"Verzeichnis mit der files.dat:", (d / "area").string()},
                    {"Uploadername", "Sysop"}};
    auto r = pty_testing::run(run);
    expect_clean_end(r, "erfolgreich importiert !");
    EXPECT_NE(pty_testing::without_sequences(r.output).find("F03000.TXT"), std::string::npos);
    EXPECT_EQ(fs::file_size(d / "area" / "files.dat"), std::uintmax_t{107} + std::uintmax_t{345} * count);
    EXPECT_TRUE(fs::exists(d / "area" / "F03000.TXT"));
}

}  // namespace
