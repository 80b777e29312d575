// The console's screen model: window, wrapping, scrolling, control codes, colours, picture output.
#include "platform/console/console.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class console_model : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        unsetenv("ORBIT_LOCAL_TTY");
        console::detach_from_stdio();  // the model only; nothing reaches the test's output
    }
    void SetUp() override {
        console::window(1, 1, 80, 25);
        console::set_textattr(7);
        console::clrscr();
    }
    // Columns from..to of a row.
    static std::string cut(int row, int from, int to) { return console::row_text(row).substr(from - 1, to - from + 1); }
};

TEST_F(console_model, writing_wraps_and_scrolls_inside_the_window_only) {
    for (int r = 1; r <= 25; ++r) {
        console::gotoxy(1, r);
        console::write(std::string(r == 25 ? 79 : 80, 'X'));
    }
    console::window(11, 3, 20, 5);
    console::clrscr();
    console::write("AAAAAAAAAABBBBBBBBBBCCCCCCCCCCddddd");
    EXPECT_EQ(cut(3, 11, 20), "BBBBBBBBBB");
    EXPECT_EQ(cut(4, 11, 20), "CCCCCCCCCC");
    EXPECT_EQ(cut(5, 11, 20), "ddddd     ");
    EXPECT_EQ(console::wherex(), 6);
    EXPECT_EQ(console::wherey(), 3);
    EXPECT_EQ(console::cursor_column(), 16);
    EXPECT_EQ(console::cursor_row(), 5);
    // Nothing outside the window moved.
    EXPECT_EQ(console::row_text(2), std::string(80, 'X'));
    EXPECT_EQ(console::row_text(6), std::string(80, 'X'));
    for (int r = 3; r <= 5; ++r) {
        EXPECT_EQ(cut(r, 1, 10), std::string(10, 'X'));
        EXPECT_EQ(cut(r, 21, 80), std::string(60, 'X'));
    }
}

TEST_F(console_model, utf8_text_is_written_in_code_page_437) {
    console::write_utf8("Grüße: äöü ÄÖÜ ß ☺");
    console::writeln_utf8(" über");
    EXPECT_EQ(cut(1, 1, 18),
              "Gr\x81\xE1"
              "e: \x84\x94\x81 \x8E\x99\x9A \xE1 \x01");
    EXPECT_EQ(cut(1, 19, 23),
              " \x81"
              "ber");
    EXPECT_EQ(console::wherey(), 2);
}

TEST_F(console_model, control_codes_are_carried_out) {
    struct example {
        std::string text;
        std::string row1, row2;  // first 8 columns of the window's first two rows
        int x, y;                // cursor afterwards, window-relative
    };
    const example examples[] = {
        {"abc\x08"
         "d",
         "abd     ", "        ", 4, 1},
        {"\x08\x08x", "x       ", "        ", 2, 1},  // no step back past the left edge
        {"abc\rX", "Xbc     ", "        ", 2, 1},
        {"ab\ncd", "ab      ", "  cd    ", 5, 2},  // down in the same column
        {"a\x07"
         "b",
         "ab      ", "        ", 3, 1},  // the bell leaves no glyph
        {std::string("\x01\x1b\x1a\x00", 4), std::string("\x01\x1b\x1a\x00    ", 8), "        ", 5, 1},
    };
    for (const auto& e : examples) {
        console::window(5, 5, 20, 8);
        console::clrscr();
        console::write(e.text);
        EXPECT_EQ(cut(5, 5, 12), e.row1) << e.text;
        EXPECT_EQ(cut(6, 5, 12), e.row2) << e.text;
        EXPECT_EQ(console::wherex(), e.x) << e.text;
        EXPECT_EQ(console::wherey(), e.y) << e.text;
    }
    // A line feed in the last row scrolls the window.
    console::window(5, 5, 20, 6);
    console::clrscr();
    console::write("top\r\nbottom\n");
    EXPECT_EQ(cut(5, 5, 12), "bottom  ");
    EXPECT_EQ(cut(6, 5, 12), "        ");
    EXPECT_EQ(console::wherex(), 7);
}

TEST_F(console_model, positions_are_relative_to_the_window_and_checked) {
    console::window(10, 10, 30, 15);
    console::gotoxy(3, 2);
    EXPECT_EQ(console::cursor_column(), 12);
    EXPECT_EQ(console::cursor_row(), 11);
    console::gotoxy(22, 1);  // outside: ignored
    console::gotoxy(1, 7);
    console::gotoxy(0, 1);
    EXPECT_EQ(console::wherex(), 3);
    EXPECT_EQ(console::wherey(), 2);
    console::window(30, 1, 20, 5);  // a window turned inside out is refused
    console::window(1, 1, 81, 5);
    EXPECT_EQ(console::wherex(), 3);
    console::write("abcdefgh");
    console::gotoxy(3, 2);
    console::clreol();
    EXPECT_EQ(cut(11, 10, 30), std::string(21, ' '));
    console::writeln("x");
    EXPECT_EQ(console::wherex(), 1);
    EXPECT_EQ(console::wherey(), 3);
}

TEST_F(console_model, colours_make_the_attribute_of_what_is_written) {
    console::textcolor(console::yellow);
    console::textbackground(console::blue);
    EXPECT_EQ(console::textattr(), 0x1E);
    console::textbackground(console::light_blue);  // the background has eight colours
    EXPECT_EQ(console::textattr(), 0x1E);
    console::textcolor(console::white);
    EXPECT_EQ(console::textattr(), 0x1F);
    console::window(1, 3, 80, 4);
    console::clrscr();
    console::write("A");
    EXPECT_EQ(console::cell_at(1, 3).ch, 'A');
    EXPECT_EQ(console::cell_at(1, 3).attr, 0x1F);
    EXPECT_EQ(console::cell_at(80, 4).attr, 0x1F);  // cleared in the colours in force
    EXPECT_EQ(console::cell_at(80, 5).attr, 0x07);
    console::set_textattr(0x4E);
    console::write("\r\n\n");  // the row scrolled in takes the colours in force
    EXPECT_EQ(console::cell_at(1, 3).ch, ' ');
    EXPECT_EQ(console::cell_at(40, 4).attr, 0x4E);
}

TEST_F(console_model, picture_output_follows_its_escape_sequences) {
    console::window(10, 10, 20, 12);  // the driver draws on the whole screen, not in the window
    console::textcolor(console::light_green);
    auto out = [](std::string_view s) {
        for (char c : s) console::dos_char_out(static_cast<std::uint8_t>(c));
    };
    out("\x1b[2J");
    EXPECT_EQ(console::cursor_column(), 1);
    EXPECT_EQ(console::cursor_row(), 1);
    out("\x1b[5;70H\x1b[1;33;44mGelb\x1b[0m!\x1b[s\x1b[1;1H\x1b[31mR\x1b[u?");
    EXPECT_EQ(console::row_text(5).substr(69, 6), "Gelb!?");
    EXPECT_EQ(console::cell_at(70, 5).attr, 0x1E);
    EXPECT_EQ(console::cell_at(74, 5).attr, 0x07);
    EXPECT_EQ(console::cell_at(1, 1).ch, 'R');
    EXPECT_EQ(console::cell_at(1, 1).attr, 0x04);
    EXPECT_EQ(console::textattr(), 0x0A);  // the console's own colours are its own
    // ESC without "[" is no sequence: its glyph shows, and so does what follows.
    out("\x1b[1;1H\x1b"
        "x\x1b[2C\x1b[7mv");
    EXPECT_EQ(console::row_text(1).substr(0, 5),
              "\x1b"
              "x  v");
    EXPECT_EQ(console::cell_at(5, 1).attr, 0x40);
    // Past the last column the text goes on in the next row; the last row scrolls the screen.
    out("\x1b[0m\x1b[25;79Habc");
    EXPECT_EQ(console::row_text(24).substr(78, 2), "ab");
    EXPECT_EQ(console::row_text(25).substr(0, 2), "c ");
    EXPECT_EQ(console::row_text(4).substr(69, 6), "Gelb!?");
    // A full row followed by a line end leaves an empty row: the cursor went on at once.
    out("\x1b[10;1H" + std::string(80, '=') + "\r\nx");
    EXPECT_EQ(console::row_text(11), std::string(80, ' '));
    EXPECT_EQ(console::row_text(12).substr(0, 2), "x ");
    // Without line wrap the last column is written over and the cursor stays there.
    out("\x1b[?7l\x1b[14;77Habcdefg");
    EXPECT_EQ(console::row_text(14).substr(76, 4), "abcg");
    EXPECT_EQ(console::row_text(15), std::string(80, ' '));
    EXPECT_EQ(console::cursor_column(), 80);
    out("\x1b[?7h\x1b[14;80Hyz");
    EXPECT_EQ(console::row_text(14).substr(79, 1), "y");
    EXPECT_EQ(console::row_text(15).substr(0, 2), "z ");
    // DOS expands a TAB by its own count of the column, in which a sequence's bytes count too.
    out("\x1b[?7h\x1b[16;1H\rab\tc\r\n\x1b[1mde\tf\r\nxyz\x08\tg");
    EXPECT_EQ(console::row_text(16).substr(0, 10), "ab      c ");
    EXPECT_EQ(console::row_text(17).substr(0, 10), "de   f    ");
    EXPECT_EQ(console::row_text(18).substr(0, 10), "xy      g ");
    out("\x1b[K\x1b[1;1H\x1b[J");
    for (int r = 1; r <= 25; ++r) EXPECT_EQ(console::row_text(r), std::string(80, ' ')) << r;
}

}  // namespace

namespace {

// The screen model alone, as a door's windows use it: no console, no terminal.
struct scroll_case {
    const char* name;
    console::frame win;
};

void PrintTo(const scroll_case& c, std::ostream* os) { *os << c.name; }

class window_scrolling : public ::testing::TestWithParam<scroll_case> {};

// Every row its own filler and colour, so a cell that moves or changes shows.
console::cell filler(int x, int y) {
    return console::cell{static_cast<std::uint8_t>('A' + (y - 1) % 26 + (x % 2) * 32),
                         static_cast<std::uint8_t>(0x10 * (y % 8) + (y % 15) + 1)};
}

TEST_P(window_scrolling, moves_only_the_window_and_the_new_row_takes_the_window_colour) {
    const auto w = GetParam().win;
    console::screen_model m(25);
    for (int y = 1; y <= 25; ++y)
        for (int x = 1; x <= 80; ++x) m.at(x, y) = filler(x, y);
    ASSERT_TRUE(m.set_window(w.x1, w.y1, w.x2, w.y2));
    m.attr = 0x4E;  // yellow on red, the window's colour
    // Down to the window's last row and one line feed more: the window scrolls by one.
    ASSERT_TRUE(m.go_to(1, w.y2 - w.y1 + 1));
    m.write("\r\n");
    for (int y = 1; y <= 25; ++y) {
        for (int x = 1; x <= 80; ++x) {
            SCOPED_TRACE("column " + std::to_string(x) + " row " + std::to_string(y));
            console::cell want = filler(x, y);
            bool inside = x >= w.x1 && x <= w.x2 && y >= w.y1 && y <= w.y2;
            if (inside) want = y < w.y2 ? filler(x, y + 1) : console::cell{' ', 0x4E};
            EXPECT_EQ(m.at(x, y).ch, want.ch);
            EXPECT_EQ(m.at(x, y).attr, want.attr);
        }
    }
    EXPECT_EQ(m.cursor_x(), w.x1);
    EXPECT_EQ(m.cursor_y(), w.y2);
}

INSTANTIATE_TEST_SUITE_P(windows, window_scrolling,
                         ::testing::Values(scroll_case{"middle", {11, 5, 30, 12}},
                                           scroll_case{"full_width", {1, 3, 80, 20}},
                                           scroll_case{"bottom_right_corner", {61, 20, 80, 25}},
                                           scroll_case{"one_row", {5, 7, 40, 7}},
                                           scroll_case{"whole_screen", {1, 1, 80, 25}}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a view is told follows the model, so a terminal can mirror the window's scrolling.
TEST(screen_model_view, a_window_scroll_is_reported_with_its_frame_and_colour) {
    struct recorder : console::screen_view {
        std::vector<std::string> seen;
        void drawn(int x, int y, console::cell c) override {
            seen.push_back("drawn " + std::to_string(x) + "," + std::to_string(y) + " " + static_cast<char>(c.ch));
        }
        void scrolled(const console::frame& f, std::uint8_t fill) override {
            seen.push_back("scrolled " + std::to_string(f.x1) + "," + std::to_string(f.y1) + "-" + std::to_string(f.x2) +
                           "," + std::to_string(f.y2) + " " + std::to_string(fill));
        }
        void cleared(const console::frame&, std::uint8_t) override { seen.push_back("cleared"); }
        void bell() override { seen.push_back("bell"); }
    } v;
    console::screen_model m(25);
    ASSERT_TRUE(m.set_window(20, 10, 29, 11));
    m.attr = 0x1F;
    m.write(
        "abcdefghij"
        "k\a",
        &v);              // the window is 10 wide: "k" wraps onto its second row
    m.write("\r\n", &v);  // and the line feed on the last row scrolls it
    ASSERT_EQ(v.seen.size(), 13u);
    EXPECT_EQ(v.seen[0], "drawn 20,10 a");
    EXPECT_EQ(v.seen[9], "drawn 29,10 j");
    EXPECT_EQ(v.seen[10], "drawn 20,11 k");
    EXPECT_EQ(v.seen[11], "bell");
    EXPECT_EQ(v.seen[12], "scrolled 20,10-29,11 31");
    EXPECT_EQ(m.row_text(10).substr(19, 10), "k         ");
    EXPECT_EQ(m.at(20, 11).attr, 0x1F);
}

}  // namespace

namespace {

// After a reset the console is as before its start: the next use starts afresh, with the rows
// chosen before it, an empty screen and no keys waiting.
TEST(console_reset, the_next_use_starts_afresh) {
    console::reset();
    console::detach_from_stdio();
    console::set_rows(30);
    console::textcolor(console::yellow);
    console::write("vorher");
    EXPECT_EQ(console::screen_rows(), 30);
    EXPECT_EQ(console::row_text(1).substr(0, 6), "vorher");

    console::reset();
    console::detach_from_stdio();
    EXPECT_EQ(console::screen_rows(), 25);
    EXPECT_EQ(console::row_text(1), std::string(80, ' '));
    EXPECT_EQ(console::textattr(), 7);
    EXPECT_EQ(console::cursor_row(), 1);
    EXPECT_EQ(console::cursor_column(), 1);
    EXPECT_FALSE(console::keypressed());
}

}  // namespace
