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

TEST_F(console_model, control_codes_are_carried_out) {
    struct example {
        std::string text;
        std::string row1, row2;  // first 8 columns of the window's first two rows
        int x, y;                // cursor afterwards, window-relative
    };
    const example examples[] = {
        {"abc\x08" "d", "abd     ", "        ", 4, 1},
        {"\x08\x08x", "x       ", "        ", 2, 1},       // no step back past the left edge
        {"abc\rX", "Xbc     ", "        ", 2, 1},
        {"ab\ncd", "ab      ", "  cd    ", 5, 2},           // down in the same column
        {"a\x07" "b", "ab      ", "        ", 3, 1},        // the bell leaves no glyph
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
    out("\x1b[1;1H\x1b" "x\x1b[2C\x1b[7mv");
    EXPECT_EQ(console::row_text(1).substr(0, 5), "\x1b" "x  v");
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
