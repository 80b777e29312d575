// The console in a real terminal (tmux): raw keys, line input with echo, the screen against the
// model, the terminal given back on every way out; and the plain form through a pipe.
#include "tests/console/tmux_session.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tmux_testing::colour_reader;
using tmux_testing::shell_quote;

// Runs the probe program in a tmux pane of a chosen size, types into it and compares what the pane
// shows, as text and as colours, with fixed rows or with the model that the program wrote to a
// file. A pane test makes its temporary directory first and the session in it second, waits for a
// text that marks the state it needs, and only then reads the screen, because program and test run
// side by side. A key then lets the program go on, and wait_exit gives the status. The tests of
// plain output run the program through pipes instead and compare the bytes.
const std::string probe = CONSOLE_PROBE;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave only the helper and the test would go on.
#define NEED_TMUX() \
    if (!tmux_testing::available()) GTEST_SKIP() << "tmux is not installed"

// The codes the probe printed, one "k=CODE #COUNT" line each, by their count.
std::map<int, int> codes(const std::string& screen) {
    // Keyed by count and not by place on the screen, since older lines scroll away and the same
    // code comes again and again.
    std::map<int, int> out;
    std::istringstream in(screen);
    std::string line;
    while (std::getline(in, line)) {
        auto hash = line.find(" #");
        // Both marks are required, so other rows are passed over. In "k=72 #2" the blank is at 4:
        // the count is read from 6 on and the code from the two characters at 2, giving out[2] =
        // 72.
        if (line.rfind("k=", 0) == 0 && hash != std::string::npos)
            out[std::stoi(line.substr(hash + 2))] = std::stoi(line.substr(2, hash - 2));
    }
    return out;
}

TEST(console_terminal, keys_arrive_raw_as_dos_codes) {
    NEED_TMUX();
    // A case uses either the key names or the literal, and a literal that is not empty wins. The
    // expected codes stand in the order in which readkey returns them.
    struct key_case {
        std::vector<std::string> keys;  // tmux key names
        std::string literal;            // or text typed as it is
        std::vector<int> expected;
    };
    // Keys without a character give 0 and then a second code. Letters come as their code page 437
    // byte, so ä is 132, which is 0x84.
    const key_case cases[] = {
        {{"Up"}, "", {0, 72}},   {{"Down"}, "", {0, 80}}, {{"Left"}, "", {0, 75}},   {{"Right"}, "", {0, 77}},
        {{"Home"}, "", {0, 71}}, {{"End"}, "", {0, 79}},  {{"PPage"}, "", {0, 73}},  {{"NPage"}, "", {0, 81}},
        {{"IC"}, "", {0, 82}},   {{"DC"}, "", {0, 83}},   {{"F1"}, "", {0, 59}},     {{"F5"}, "", {0, 63}},
        {{"F10"}, "", {0, 68}},  {{"F12"}, "", {0, 134}}, {{"M-x"}, "", {0, 45}},    {{"BTab"}, "", {0, 15}},
        {{"F3"}, "", {0, 61}},   {{"Tab"}, "", {9}},      {{"Escape"}, "", {27}},    {{"BSpace"}, "", {8}},
        {{"Enter"}, "", {13}},   {{"C-x"}, "", {24}},     {{"C-Space"}, "", {0, 3}}, {{}, "ä", {132}},
        {{}, "Ö", {153}},        {{}, "ß", {225}},        {{}, "x", {120}},
    };
    test_support::temp_dir dir;
    tmux_testing::session s(dir.path(), shell_quote(probe) + " keys");
    ASSERT_TRUE(s.wait_for_text("ready"));
    int seen = 0;
    for (const auto& c : cases) {
        const std::string name = c.literal.empty() ? c.keys[0] : c.literal;
        if (c.literal.empty()) s.keys(c.keys);
        else s.type(c.literal);
        // seen is the count of the last code already checked. After Up it is 2, so Down, with two
        // codes, is complete when count 4 shows.
        int want = seen + static_cast<int>(c.expected.size());
        // Each key is waited for on its own, so an ESC alone is not taken with the next key.
        ASSERT_TRUE(s.wait_for([&](const std::string& scr) { return codes(scr).count(want) > 0; })) << name;
        auto all = codes(s.screen());
        std::vector<int> got;
        // A count that is not on the screen becomes -1, so the comparison fails with the gap in
        // its place instead of shifting the codes after it.
        for (int i = seen + 1; i <= want; ++i) got.push_back(all.count(i) ? all[i] : -1);
        EXPECT_EQ(got, c.expected) << name;
        seen = want;
    }
    s.type("q");
    ASSERT_TRUE(s.wait_for_text("done"));
    // Nothing typed was echoed: only the probe's own lines are on the screen.
    for (const auto& row : s.rows())
        if (!row.empty()) {
            EXPECT_TRUE(row == "ready" || row == "done" || row.rfind("k=", 0) == 0) << row;
        }
    EXPECT_EQ(s.wait_exit(), 0);
}

TEST(console_terminal, a_line_is_echoed_and_edited_and_kept_in_code_page_437) {
    NEED_TMUX();
    test_support::temp_dir dir;
    tmux_testing::session s(dir.path(), shell_quote(probe) + " line");
    ASSERT_TRUE(s.wait_for_text("Name:"));
    s.type("Jürgex");
    ASSERT_TRUE(s.wait_for_text("Name: Jürgex"));
    s.keys({"BSpace"});
    // The x must be gone from the screen, not only from the line being read, before the typing
    // goes on.
    ASSERT_TRUE(s.wait_for([](const std::string& scr) { return scr.find("Jürgex") == std::string::npos; }));
    s.type("n and more than ten");
    s.keys({"Enter"});
    ASSERT_TRUE(s.wait_for_text("hex: "));
    auto rows = s.rows();
    EXPECT_EQ(rows[0], "Name: Jürgen and");  // cut at ten characters
    // Here ü is the single byte 81, so the limit of ten counts characters; the same text in UTF-8
    // would have eleven bytes.
    EXPECT_EQ(rows[1], "hex: 4A 81 72 67 65 6E 20 61 6E 64");
    EXPECT_EQ(s.wait_exit(), 0);
}

TEST(console_terminal, a_line_typed_for_output_that_goes_to_a_file_is_echoed_by_the_terminal) {
    NEED_TMUX();
    test_support::temp_dir dir;
    tmux_testing::session s(dir.path(), shell_quote(probe) + " line > out.txt");
    // The prompt goes to the file, so the pane shows nothing to wait for; a fixed pause gives the
    // program time to start.
    std::this_thread::sleep_for(200ms);
    s.type("Jürgen");
    ASSERT_TRUE(s.wait_for_text("Jürgen"));
    s.keys({"Enter"});
    ASSERT_EQ(s.wait_exit(), 0);
    // The file gets the line read as well, after its prompt, though the pane showed the typing.
    EXPECT_EQ(test_support::read_text(dir / "out.txt"), "Name: Jürgen\nhex: 4A 81 72 67 65 6E\n");
}

TEST(console_terminal, the_terminal_is_given_back_on_every_way_out) {
    NEED_TMUX();
    // If signal is not zero it is sent and keys stays unused. A shell reports a death by signal as
    // 128 plus its number, so SIGTERM gives 143.
    struct way_out {
        std::string name;
        std::string mode;
        int signal;        // sent by kill, 0 for none
        std::string keys;  // typed into the terminal instead
        int status;        // what the shell sees
    };
    const way_out ways[] = {
        {"normal end", "hold", 0, "x", 0},
        {"exit", "hold_exit", 0, "x", 3},
        {"uncaught exception", "hold_throw", 0, "x", 128 + SIGABRT},
        {"Ctrl-C", "hold", 0, "C-c", 128 + SIGINT},
        {"SIGINT", "hold", SIGINT, "", 128 + SIGINT},
        {"SIGTERM", "hold", SIGTERM, "", 128 + SIGTERM},
        {"SIGHUP", "hold", SIGHUP, "", 128 + SIGHUP},
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.name);
        test_support::temp_dir dir;
        // The shell itself must live through Ctrl-C to look at the terminal afterwards.
        std::string cmd = "trap 'echo trapped > trap' INT; stty -a > before; " + shell_quote(probe) + " " + w.mode +
                          " pid; echo $? > status; stty -a > after; echo after-text";
        // In the command, the status must be saved directly after the program, because the next
        // command replaces $?. The two stty dumps stand around the run, so that the settings can
        // be compared as a whole.
        tmux_testing::session s(dir.path(), cmd);
        ASSERT_TRUE(s.wait_for_text("holding"));
        // "holding" is written before the pid file, and a file just created is still empty, so the
        // text alone is not enough: the file must exist and have content.
        ASSERT_TRUE(s.wait_for([&](const std::string&) {
            return std::filesystem::exists(dir / "pid") && std::filesystem::file_size(dir / "pid") > 0;
        }));
        // The pid is written just before the program calls readkey; the pause lets it get there,
        // so that the signal or key meets it waiting.
        std::this_thread::sleep_for(100ms);
        if (w.signal) {
            int pid = std::stoi(test_support::read_text(dir / "pid"));
            ASSERT_EQ(kill(pid, w.signal), 0);
        } else {
            s.keys({w.keys});
        }
        // This is the shell's status, 0 from its last echo; the program's own is in the status
        // file.
        ASSERT_EQ(s.wait_exit(), 0);
        EXPECT_EQ(std::stoi(test_support::read_text(dir / "status")), w.status);
        std::string before = test_support::read_text(dir / "before");
        // The blank matters, since "-icanon" holds the same word. Without this check two equal
        // dumps of a terminal that was never in line mode would pass.
        ASSERT_NE(before.find(" icanon"), std::string::npos);
        EXPECT_EQ(test_support::read_text(dir / "after"), before);
        // The colours are reset too: the shell's next line comes without them.
        ASSERT_TRUE(s.wait_for_text("after-text"));
        bool seen = false;
        colour_reader reader;
        for (const auto& row : s.rows(true)) {
            // Rows go to the one reader in screen order, even those that are then passed over,
            // because a colour set on one row can still hold on the next.
            auto cells = reader.row(row);
            if (row.find("after-text") == std::string::npos) continue;
            seen = true;
            for (const auto& c : cells) EXPECT_TRUE(c.fg == -1 && c.bg == -1) << row;
        }
        // Without this the test would pass unnoticed if no row had held the text and no cell had
        // been looked at.
        EXPECT_TRUE(seen);
    }
}

TEST(console_terminal, an_output_pipe_closed_by_its_reader_gives_the_terminal_back) {
    NEED_TMUX();
    test_support::temp_dir dir;
    // head takes one byte and exits, which closes the pipe while the program still has lines to
    // write. The braces keep $? the program's status and not that of the pipeline, and the second
    // stty runs after both have ended.
    tmux_testing::session s(dir.path(),
                            "stty -a > before; { " + shell_quote(probe) +
                                " pipe; echo $? > status; } | head -c 1 > /dev/null; stty -a > after; echo fertig");
    ASSERT_TRUE(s.wait_for_text("fertig"));
    std::string before = test_support::read_text(dir / "before");
    ASSERT_NE(before.find(" icanon"), std::string::npos);
    EXPECT_EQ(test_support::read_text(dir / "after"), before);
    EXPECT_EQ(std::stoi(test_support::read_text(dir / "status")), 128 + SIGPIPE);  // ended as before
}

TEST(console_terminal, a_stop_gives_the_terminal_back_until_the_program_goes_on) {
    NEED_TMUX();
    test_support::temp_dir dir;
    tmux_testing::session s(dir.path(), shell_quote(probe) + " hold pid");
    ASSERT_TRUE(s.wait_for_text("holding"));
    ASSERT_TRUE(s.wait_for([&](const std::string&) {
        return std::filesystem::exists(dir / "pid") && std::filesystem::file_size(dir / "pid") > 0;
    }));
    int pid = std::stoi(test_support::read_text(dir / "pid"));
    // The program holds the pane's shell, so the terminal's settings are read from outside through
    // its device.
    std::string tty = s.query("#{pane_tty}");
    // stty reports on the terminal that is its standard input, hence the redirection. The blank
    // before the word keeps "-icanon" from counting as line mode.
    auto line_mode = [&] {
        auto r = test_support::run_program("/bin/sh", {"-c", "stty -a < " + shell_quote(tty)});
        return r.out.find(" icanon") != std::string::npos;
    };
    auto eventually = [](const std::function<bool()>& f) { return test_support::wait_until(f); };
    // Raw mode must be seen first, or line mode after the stop would prove nothing. Each change
    // comes some time after its signal, so all three are polled for.
    ASSERT_TRUE(eventually([&] { return !line_mode(); }));
    ASSERT_EQ(kill(pid, SIGTSTP), 0);
    EXPECT_TRUE(eventually(line_mode));
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    EXPECT_TRUE(eventually([&] { return !line_mode(); }));
    // After the stop the program must still be reading keys: x ends its wait, and the status is
    // that of a normal end.
    s.keys({"x"});
    EXPECT_EQ(s.wait_exit(), 0);
}

TEST(console_terminal, the_terminal_shows_what_the_model_holds) {
    NEED_TMUX();
    test_support::temp_dir dir;
    tmux_testing::session s(dir.path(), shell_quote(probe) + " draw model");
    ASSERT_TRUE(s.wait_for_text("unten"));
    // The text on the screen comes before the file, so that is waited for too. It is complete at
    // 50 line ends, 25 for the rows' texts and 25 for their attributes.
    ASSERT_TRUE(s.wait_for([&](const std::string&) {
        std::ifstream in(dir / "model");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return std::count(all.begin(), all.end(), '\n') == 50;
    }));
    std::ifstream in(dir / "model");
    std::vector<std::string> model_rows;
    std::string line;
    // The count is tested before the read. The other way round, the 26th read would take the first
    // line of attributes and drop it.
    for (int r = 0; r < 25 && std::getline(in, line); ++r) model_rows.push_back(line);
    std::vector<std::vector<int>> model_attrs;
    while (std::getline(in, line)) {
        std::istringstream hexes(line);
        std::vector<int> a;
        std::string h;
        while (hexes >> h) a.push_back(std::stoi(h, nullptr, 16));
        model_attrs.push_back(a);
    }
    ASSERT_EQ(model_attrs.size(), 25u);
    EXPECT_NE(model_rows[0].find("Kopfzeile äöü ☺☻♥"), std::string::npos);
    EXPECT_NE(model_rows[8].find("Zeile im breiten Fenster 14"), std::string::npos);
    // Model and pane may give a different number of blanks at a row's end, so both sides are cut
    // before they are compared.
    auto rstrip = [](std::string t) {
        while (!t.empty() && t.back() == ' ') t.pop_back();
        return t;
    };
    // Counts characters in UTF-8 by leaving out the continuation bytes, those of the form
    // 10xxxxxx: ä is C3 A4 and counts once.
    auto glyph_count = [](const std::string& utf8) {
        return static_cast<std::size_t>(
            std::count_if(utf8.begin(), utf8.end(), [](char ch) { return (ch & 0xC0) != 0x80; }));
    };
    auto pane = s.rows();
    auto coloured = s.rows(true);
    ASSERT_GE(pane.size(), 25u);
    // The PC has blue in bit 0 and red in bit 2, ANSI has them the other way round, so the table
    // swaps the two bits: 1 becomes 4 and 6 becomes 3, while 2 and 5 stay.
    const int ansi_of_pc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    colour_reader reader;
    for (int r = 0; r < 25; ++r) {
        EXPECT_EQ(rstrip(pane[static_cast<std::size_t>(r)]), rstrip(model_rows[static_cast<std::size_t>(r)]))
            << "row " << r + 1;
        auto cells = reader.row(coloured[static_cast<std::size_t>(r)]);
        ASSERT_LE(cells.size(), 80u) << "row " << r + 1;
        ASSERT_EQ(model_attrs[static_cast<std::size_t>(r)].size(), 80u) << "row " << r + 1;
        for (std::size_t c = 0; c < 80; ++c) {
            // The low four bits are the foreground and the next three the background. For 0x1E the
            // foreground is 14, which becomes 8 + 3 = 11, and the background is 1, which becomes
            // 4. Bit 7 is left out of the comparison.
            int a = model_attrs[static_cast<std::size_t>(r)][c];
            int fg = a & 15, bg = (a >> 4) & 7;
            int want_fg = fg < 8 ? ansi_of_pc[fg] : 8 + ansi_of_pc[fg - 8];
            // On getting here c equals the number of cells that came. With 12 cells c is 12, and a
            // model row with 13 glyphs before its trailing blanks fails.
            if (c >= cells.size()) {
                // tmux leaves off the cleared cells at a row's end (their colour with them), and
                // nothing else: every glyph the model holds must have come with its colours.
                EXPECT_LE(glyph_count(rstrip(model_rows[static_cast<std::size_t>(r)])), c)
                    << "row " << r + 1 << " column " << c + 1 << ": a glyph without its colours";
                break;
            }
            // A blank shows nothing of its foreground, so that may differ; its background is
            // visible and is compared for every cell.
            if (cells[c].glyph != " ") {
                EXPECT_EQ(cells[c].fg, want_fg) << "row " << r + 1 << " column " << c + 1;
            }
            EXPECT_EQ(cells[c].bg, ansi_of_pc[bg]) << "row " << r + 1 << " column " << c + 1;
        }
    }
    s.keys({"x"});
    EXPECT_EQ(s.wait_exit(), 0);
}

TEST(console_terminal, output_goes_on_where_the_shell_left_the_cursor) {
    NEED_TMUX();
    test_support::temp_dir dir;
    // The shell's three lines leave the cursor on row 4, and the program must begin there, with
    // "c" still above it.
    tmux_testing::session s(dir.path(), "printf 'a\\nb\\nc\\n'; " + shell_quote(probe) + " where");
    ASSERT_TRUE(s.wait_for_text("here"));
    auto rows = s.rows();
    ASSERT_GE(rows.size(), 4u);
    EXPECT_EQ(rows[2], "c");
    EXPECT_EQ(rows[3], "here");
}

TEST(console_terminal, a_terminal_shorter_than_the_screen_loses_no_row) {
    NEED_TMUX();
    test_support::temp_dir dir;
    tmux_testing::session s(dir.path(), "printf 'vorher\\n'; " + shell_quote(probe) + " rows", 80, 24);
    ASSERT_TRUE(s.wait_for_text("Zeile 30"));
    // Going on below the shell's output, every line reaches the terminal once and in its place.
    auto all = s.rows_with_history();
    auto at = std::find(all.begin(), all.end(), "vorher");
    ASSERT_NE(at, all.end());
    // The shell's line, the thirty lines and the cursor's empty row make 32.
    ASSERT_GE(all.end() - at, 32);
    for (int i = 1; i <= 30; ++i) EXPECT_EQ(*(at + i), "Zeile " + std::to_string(i));
    EXPECT_EQ(*(at + 31), "");
    EXPECT_EQ(s.rows().back(), "");  // the cursor's row is the terminal's last
    // After a full clear the screen's top shows; once it scrolls, its bottom.
    s.keys({"x"});
    ASSERT_TRUE(s.wait_for_text("Kopf"));
    EXPECT_EQ(s.rows()[0], "Kopf");
    s.keys({"x"});
    ASSERT_TRUE(s.wait_for_text("Ende"));
    auto rows = s.rows();
    ASSERT_EQ(rows.size(), 24u);
    for (int r = 0; r < 23; ++r) EXPECT_EQ(rows[static_cast<std::size_t>(r)], "Neu " + std::to_string(r + 8));
    EXPECT_EQ(rows[23], "Ende");
    s.keys({"x"});
    EXPECT_EQ(s.wait_exit(), 0);
}

TEST(console_terminal, a_short_terminal_follows_the_output_down_after_a_clear) {
    NEED_TMUX();
    test_support::temp_dir dir;
    tmux_testing::session s(dir.path(), shell_quote(probe) + " short", 80, 12);
    ASSERT_TRUE(s.wait_for_text("Zeile 20"));
    auto all = s.rows_with_history();
    auto at = std::find(all.begin(), all.end(), "Zeile 1");
    ASSERT_NE(at, all.end());
    // Twenty lines and the cursor's empty row; the first ones have left the twelve rows of the
    // pane, so the history is read with it.
    ASSERT_GE(all.end() - at, 21);
    for (int i = 1; i <= 20; ++i) EXPECT_EQ(*(at + i - 1), "Zeile " + std::to_string(i));
    EXPECT_EQ(*(at + 20), "");
    EXPECT_EQ(std::count(all.begin(), all.end(), "Zeile 13"), 1);
    auto rows = s.rows();
    EXPECT_EQ(rows[10], "Zeile 20");
    EXPECT_EQ(rows[11], "");  // the cursor's row
    s.keys({"x"});
    EXPECT_EQ(s.wait_exit(), 0);
}

// Lines written as batches reach the terminal one by one, each as it scrolls through, so its
// history holds every one in order; the screen ends as it does when they come line by line.
struct batch_case {
    const char* name;
    int width, height;
    bool in_window;
    bool long_lines = false;  // wider than a narrow terminal, which cuts them at its width
};

// googletest finds this function by the type's namespace and prints the name in its messages;
// otherwise it would print the bytes of the struct.
void PrintTo(const batch_case& c, std::ostream* os) { *os << c.name; }

class console_batches : public ::testing::TestWithParam<batch_case> {};

// The same lines are written in three ways, each in a fresh pane. Each run is checked against the
// expected list by itself, and then the final screens of the two batch ways are compared with the
// one written line by line.
TEST_P(console_batches, every_line_passes_the_terminal_and_the_screen_ends_as_line_by_line) {
    NEED_TMUX();
    const auto& c = GetParam();
    // Not a multiple of the probe's group of 128, so the last batch is a short one of 60 lines.
    const int count = 700;
    std::map<std::string, std::vector<std::string>> screens;
    for (const std::string how : {"batch", "text", "lines"}) {
        test_support::temp_dir dir;
        std::string command = shell_quote(probe) + " batches " + std::to_string(count) + " " + how;
        if (c.in_window) command += " window";
        if (c.long_lines) command += " long";
        tmux_testing::session s(dir.path(), command, c.width, c.height);
        ASSERT_TRUE(s.wait_for_text("fertig")) << how;
        auto all = s.rows_with_history();
        std::vector<std::string> stapel;
        for (const auto& row : all) {
            auto at = row.find("Stapel ");
            if (at != std::string::npos) stapel.push_back(row.substr(at));
        }
        std::vector<std::string> expected;
        for (int i = 1; i <= count; ++i) {
            std::string line = "Stapel " + std::to_string(i);
            // On 60 columns only the first 60 of the 75 characters can show, so the expected line
            // is cut in the same way.
            if (c.long_lines) line.resize(std::min(75, c.width), '.');
            expected.push_back(line);
        }
        // Written in a window, a line may show again when the rows around it are drawn anew;
        // each one still comes, and in its order.
        if (c.in_window) {
            // unique removes only equal neighbours. A line that comes back later, after others,
            // stays in the list and fails the comparison.
            auto last = std::unique(stapel.begin(), stapel.end());
            stapel.erase(last, stapel.end());
        }
        ASSERT_EQ(stapel.size(), expected.size()) << how << ": lines missing from the terminal";
        EXPECT_EQ(stapel, expected) << how;
        screens[how] = s.rows();
        auto coloured = s.rows(true);
        // The coloured capture is put behind the plain one, so the comparison after the loop
        // covers colours as well as text.
        screens[how].insert(screens[how].end(), coloured.begin(), coloured.end());
        s.keys({"x"});
        EXPECT_EQ(s.wait_exit(), 0) << how;
    }
    EXPECT_EQ(screens["batch"], screens["lines"]);
    EXPECT_EQ(screens["text"], screens["lines"]);
}

// The lambda makes each case's name a part of its test's name, so a new case needs one that is not
// taken and has only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(terminals, console_batches,
                         ::testing::Values(batch_case{"full", 80, 25, false}, batch_case{"short", 80, 12, false},
                                           batch_case{"narrow", 60, 25, false}, batch_case{"window", 80, 25, true},
                                           batch_case{"long", 80, 25, false, true},
                                           batch_case{"long_on_narrow", 60, 25, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(console_terminal, a_narrow_terminal_cuts_each_row_at_its_width) {
    NEED_TMUX();
    test_support::temp_dir dir;
    tmux_testing::session s(dir.path(), shell_quote(probe) + " narrow", 60, 25);
    ASSERT_TRUE(s.wait_for_text("links"));
    auto rows = s.rows();
    ASSERT_GE(rows.size(), 4u);
    // The row of 80 digits is cut and not wrapped: the last twenty must not turn up on the row
    // below.
    EXPECT_EQ(rows[0], std::string("012345678901234567890123456789012345678901234567890123456789"));
    EXPECT_EQ(rows[1], "");        // a full row goes on to the next, as on the PC
    EXPECT_EQ(rows[2], "zweite");  // "rechts" stands beyond the terminal's width
    EXPECT_EQ(rows[3], "links");
    s.keys({"x"});
    EXPECT_EQ(s.wait_exit(), 0);
}

TEST(console_terminal, a_picture_reaches_the_terminal_only_with_what_the_old_driver_knew) {
    NEED_TMUX();
    test_support::temp_dir dir;
    // The first piece asks for the alternate screen, a hidden cursor, mouse reports and a new
    // title, and sends two queries that a terminal would answer as if typed. The rest moves the
    // cursor, sets colours and turns the line wrap off, and these must work.
    test_support::write_text(dir / "bild",
                             "\x1b[?1049h\x1b[?25l\x1b[?1000h\x1b]2;Gekapert\x07\x1b[6n\x1b[c"
                             "\x1b[2;3HSichtbar \x1b[1;31mRot\x1b[0m\x1b[?7h\x1b[4;1H\x01\x1a"
                             // A full row wraps at once, so its line end leaves an
                             // empty row; without wrap the last column is written over.
                             "\x1b[6;1H" +
                                 std::string(80, '=') +
                                 "\r\nnach der Zeile"
                                 "\x1b[?7l\x1b[9;76Habcdefgh");
    tmux_testing::session s(dir.path(), shell_quote(probe) + " picture bild");
    // The word is in both possible messages, so the wait ends either way and the check of row 5
    // tells which one came.
    ASSERT_TRUE(s.wait_for_text("Taste"));
    auto rows = s.rows();
    // The title sequence is not obeyed but shown as text: ESC appears as its glyph ←, and the
    // closing 7 leaves nothing.
    EXPECT_EQ(rows[0], "←]2;Gekapert");
    EXPECT_EQ(rows[1], "  Sichtbar Rot");
    EXPECT_EQ(rows[3], "☺→");
    EXPECT_EQ(rows[4], "keine Taste");  // the terminal was asked nothing, so nothing came back
    ASSERT_GE(rows.size(), 9u);
    EXPECT_EQ(rows[5], std::string(80, '='));
    EXPECT_EQ(rows[6], "");
    EXPECT_EQ(rows[7], "nach der Zeile");
    // From column 76 on, a to d take columns 76 to 79. With the wrap off, e to h all land on
    // column 80, where the last one stays.
    EXPECT_EQ(rows[8], std::string(75, ' ') + "abcdh");
    // The screen's text cannot show these states, so tmux is asked for them.
    EXPECT_EQ(s.query("#{alternate_on}"), "0");
    EXPECT_EQ(s.query("#{cursor_flag}"), "1");
    EXPECT_EQ(s.query("#{mouse_any_flag}"), "0");
    EXPECT_NE(s.query("#{pane_title}"), "Gekapert");
    colour_reader reader;
    auto colours = s.rows(true);
    // Row 1 is read only to carry the reader's colours on to row 2; its cells are not needed.
    reader.row(colours[0]);
    auto cells = reader.row(colours[1]);
    ASSERT_GE(cells.size(), 14u);
    // Two blanks, the eight letters of "Sichtbar" and one blank put the R of "Rot" at index 11,
    // and 14 cells reach to the end of the word.
    EXPECT_EQ(cells[11].fg, 1);
    EXPECT_TRUE(cells[11].bold);
    EXPECT_EQ(s.query("#{wrap_flag}"), "0");
    s.keys({"x"});
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(s.query("#{wrap_flag}"), "1");  // the shell gets its line wrap back
}

TEST(console_terminal, a_detached_console_uses_the_local_terminal_or_only_the_model) {
    NEED_TMUX();
    test_support::temp_dir dir;
    // This pane only lends its terminal: sleep takes no input, so the key typed below is left for
    // the program outside.
    tmux_testing::session local(dir.path(), "exec sleep 300");
    std::string tty = local.query("#{pane_tty}");
    ASSERT_FALSE(tty.empty());
    // Standard input and output belong to the caller: nothing may reach them.
    auto run = std::async(std::launch::async, [&] {
        // run_program returns only after the program has ended, and that takes a key typed from
        // this thread, so it runs on another one.
        return test_support::run_program(probe, {"detached"}, "caller's bytes\n", {{"ORBIT_LOCAL_TTY", tty}});
    });
    ASSERT_TRUE(local.wait_for_text("lokal"));
    local.type("x");
    auto r = run.get();
    // The probe returns the key's code only if its model holds both lines, so this checks the
    // model along with the keyboard.
    EXPECT_EQ(r.exit_code, 'x');
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(local.wait_for_text("k=120"));

    auto model_only = test_support::run_program(probe, {"detached"}, "caller's bytes\n");
    EXPECT_EQ(model_only.exit_code, 27);  // no keyboard: as if ESC
    EXPECT_EQ(model_only.out, "");
    // Detached after it had started, it gives standard output back with what it had written.
    auto late = test_support::run_program(probe, {"late_detached"}, "caller's bytes\n");
    EXPECT_EQ(late.exit_code, 27);
    // What was written after the detaching must be missing here, even with no local terminal to
    // take it.
    EXPECT_EQ(late.out, "vorher\n");
}

TEST(console_plain, a_pipe_gets_plain_lines_and_lines_come_from_standard_input) {
    auto r = test_support::run_program(probe, {"plain"}, "J\xC3\xBCrgen\r\nx");
    EXPECT_EQ(r.exit_code, 0);
    // Colours, clearing and cursor moves leave no trace, so the two parts around gotoxy join into
    // one line. Characters 7 and 8 vanish, \r\n becomes \n and a lone \r stays. The colour
    // sequences are swallowed, while the ESC before x, which starts none, becomes ←.
    EXPECT_EQ(r.out,
              "Grüße ☺ und mehr\n"
              "a\nb\nc\rd\n"
              "rot←x\n"
              "Dateifilter: Jürgen\n"
              "[Jürgen]\n"
              "more\nk=120\nnone\nended\nk=27\n");
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

// Lines written together reach a pipe as the same bytes as line by line: every line, glyphs in
// UTF-8, a carriage return still waiting before them kept.
TEST(console_plain, lines_written_together_give_a_pipe_the_same_bytes_as_line_by_line) {
    for (const std::string form : {"", "umlaut", "cr"}) {
        std::string expected = form == "cr" ? "vorab\r" : "";
        // The byte 84 that the probe appends to every third line must arrive as C3 A4. 300 lines
        // make groups of 128, 128 and 44, so the joints between groups are covered.
        for (int i = 1; i <= 300; ++i)
            expected += "Stapel " + std::to_string(i) + (form == "umlaut" && i % 3 == 0 ? " \xC3\xA4" : "") + "\n";
        expected += "fertig";
        for (const std::string how : {"lines", "batch", "text"}) {
            std::vector<std::string> args = {"batches", "300", how};
            if (!form.empty()) args.push_back(form);
            // With empty input the probe's closing readkey does not wait, so the run ends by
            // itself.
            auto r = test_support::run_program(probe, args, "");
            EXPECT_EQ(r.exit_code, 0) << how << " " << form;
            EXPECT_EQ(r.out, expected) << how << " " << form;
        }
    }
}

TEST(console_plain, no_color_keeps_colours_off_the_terminal) {
    NEED_TMUX();
    test_support::temp_dir dir;
    tmux_testing::session s(dir.path(), shell_quote(probe) + " draw model", 80, 25, {{"NO_COLOR", "1"}});
    ASSERT_TRUE(s.wait_for_text("unten"));
    // The rows are captured with their colours, so a single coloured cell would bring an ESC into
    // its row.
    for (const auto& row : s.rows(true)) EXPECT_EQ(row.find('\x1b'), std::string::npos) << row;
    s.keys({"x"});
    EXPECT_EQ(s.wait_exit(), 0);
}

}  // namespace
