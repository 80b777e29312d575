// listimport on a real terminal (tmux): answers typed on the keyboard, the colours of the Parts.
#include <gtest/gtest.h>

#include "tests/console/tmux_session.hpp"
#include "tests/importers/entry_bytes.hpp"

namespace {

using namespace import_test;
using tmux_testing::shell_quote;

// Drives the importer through a tmux pane from prompt to exit, then checks the result twice: the
// colours in the rows left on the screen, and the bytes of the catalogue. The list names the file
// in lower case, while the comment and the entry are expected with ONE.ZIP.
TEST(import_terminal, typed_answers_and_the_coloured_comment_and_description) {
    if (!tmux_testing::available()) GTEST_SKIP() << "tmux is not installed";
    tree t;
    t.file("ONE.ZIP", 2100);
    test_support::write_text(t.src / "files.bbs", "one.zip Eine Datei\r\n");
    tmux_testing::session s(t.root.path(), shell_quote(test_support::bin_path("listimport")), 80, 25,
                            {{"ORBIT_CLOCK", "1996-03-24 10:30:00"}});
    const std::pair<std::string, std::string> dialogue[] = {
        {"Quellverzeichnis: ", t.src.string()},
        {"Verzeichnis mit der files.dat: ", t.area.string()},
        {"Uploadername für die Dateien: ", "Jürgen"},
    };
    // Each answer waits for its own prompt, so the array must keep the order in which the program
    // asks.
    for (const auto& [prompt, answer] : dialogue) {
        // tmux keeps trailing blanks off its rows.
        ASSERT_TRUE(s.wait_for_text(prompt.substr(0, prompt.size() - 1))) << s.screen();
        s.type(answer);
        s.keys({"Enter"});
    }
    ASSERT_EQ(s.wait_exit(), 0) << s.screen();
    ASSERT_TRUE(s.wait_for_text("erfolgreich importiert !")) << s.screen();

    // Every row is read, since the colours carry on from one row into the next.
    const auto text = s.rows();
    const auto coloured = s.rows(true);
    tmux_testing::colour_reader reader;
    bool saw_comment = false, saw_description = false;
    for (std::size_t r = 0; r < text.size() && r < coloured.size(); ++r) {
        const auto cells = reader.row(coloured[r]);
        const std::string& row = text[r];
        // Stops at the last cell, so a row that is too short gives a shorter vector and fails the
        // comparison instead of being read past its end.
        auto background_of = [&](std::size_t from, std::size_t count) {
            std::vector<int> bg;
            for (std::size_t i = from; i < from + count && i < cells.size(); ++i) bg.push_back(cells[i].bg);
            return bg;
        };
        if (row.rfind("Zugehöriger Kommentar: ", 0) == 0) {
            saw_comment = true;
            // Cells count columns but the string counts bytes: the ö takes two bytes in UTF-8, so
            // this prefix is 24 bytes long and 23 columns wide. The text check below therefore
            // measures from the end of the row.
            const std::size_t lead = 23;  // "Zugehöriger Kommentar: " in columns
            const std::string komment = "ONE.ZIP: siehe Beschreibung !";
            EXPECT_EQ(row.substr(row.size() - komment.size()), komment);
            EXPECT_EQ(background_of(lead, komment.size()), std::vector<int>(komment.size(), 4))
                << "blue behind the comment";
            for (int bg : background_of(0, lead)) EXPECT_TRUE(bg == -1 || bg == 0) << row;
        }
        if (row == "Eine Datei") {
            saw_description = true;
            EXPECT_EQ(background_of(0, 10), std::vector<int>(10, 1)) << "red behind the description";
        }
        // row.size() may exceed the columns where a row holds umlauts; background_of cuts the
        // surplus off.
        if (row.rfind("Registriere", 0) == 0) {
            for (int bg : background_of(0, row.size())) EXPECT_TRUE(bg == -1 || bg == 0) << row;
        }
    }
    // Without these flags a screen lacking either row would pass, as the colour checks in the loop
    // would not run.
    EXPECT_TRUE(saw_comment && saw_description) << s.screen();

    // The name typed in UTF-8 is stored in code page 437.
    EXPECT_EQ(test_support::read_bytes(t.catalogue()),
              header_bytes(2) + old_entry_bytes() +
                  entry_bytes({"ONE.ZIP", 2100, "ONE.ZIP: siehe Beschreibung !", "J\x81rgen", "Eine Datei"}));
}

}  // namespace
