// The description layout: where breaks go, the padding that replaces them, the list as DOS text.
#include <gtest/gtest.h>

#include <string>

#include "units/importer/importer.hpp"

namespace {

using importer::convert_breaks;
using importer::insert_break;

// Words of nine letters joined by blanks: the blanks stand at positions 10, 20, 30, ...
std::string words(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += "abcdefghi";
    }
    return s;
}

// What the importers do with a description: breaks until none is left, then the padding.
std::string laid_out(std::string s) {
    int calls = 0;
    while (insert_break(s)) EXPECT_LT(++calls, 20) << "the breaks do not end";
    convert_breaks(s);
    return s;
}

struct layout_case {
    const char* what;
    std::string in;
    std::string out;
};

TEST(layout, descriptions_as_the_box_shows_them) {
    const std::string a77(77, 'a');
    const layout_case cases[] = {
        {"78 characters stay as they are", std::string(78, 'x'), std::string(78, 'x')},
        {"short text stays", "A small demo", "A small demo"},
        {"78 characters with blanks stay as they are", words(7) + " abcdefgh", words(7) + " abcdefgh"},
        {"a last line of exactly 78 columns is not broken", words(7) + " " + words(7) + " abcdefgh",
         words(7) + std::string(9, ' ') + words(7) + " abcdefgh"},
        // 99 characters: column 78 is reached at position 78, the last blank before it is at 70.
        {"break at the last blank among 53 to 78, the blank dropped", words(10),
         words(7) + std::string(78 - 69, ' ') + words(3)},
        {"no break character in the 26 positions up to column 78", std::string(51, 'a') + " " + std::string(48, 'b'),
         std::string(51, 'a') + " " + std::string(48, 'b')},
        {"a hyphen in column 78 keeps the line full and an empty line follows", a77 + "-bcd",
         a77 + "-" + std::string(78, ' ') + "bcd"},
        {"a comma stays at the end of its line", std::string(60, 'a') + "," + std::string(30, 'b'),
         std::string(60, 'a') + "," + std::string(78 - 61, ' ') + std::string(30, 'b')},
        // The edges: column 78 is reached at position 78, and the look-back reaches 25 positions
        // before it, down to column 53.
        {"a break character in column 79 lies past the line: no break",
         std::string(78, 'a') + "/" + std::string(20, 'b'), std::string(78, 'a') + "/" + std::string(20, 'b')},
        {"a blank in column 79 lies past the line: no break", std::string(78, 'a') + " " + std::string(20, 'b'),
         std::string(78, 'a') + " " + std::string(20, 'b')},
        {"a break character in column 78 ends a full line", a77 + "/" + std::string(20, 'b'),
         a77 + "/" + std::string(78, ' ') + std::string(20, 'b')},
        {"a break character in column 53 is the farthest one looked back to",
         std::string(52, 'a') + "/" + std::string(40, 'b'),
         std::string(52, 'a') + "/" + std::string(25, ' ') + std::string(40, 'b')},
        {"a break character in column 52 is out of reach", std::string(51, 'a') + "/" + std::string(40, 'b'),
         std::string(51, 'a') + "/" + std::string(40, 'b')},
        {"a backspace takes a column back", std::string(70, 'a') + "\b\b" + std::string(9, 'c'),
         std::string(70, 'a') + "\b\b" + std::string(9, 'c')},
    };
    for (const auto& c : cases) EXPECT_EQ(laid_out(c.in), c.out) << c.what;
}

TEST(layout, one_break_per_call_and_every_line_broken) {
    std::string s = words(20);  // 199 characters
    ASSERT_TRUE(insert_break(s));
    EXPECT_EQ(s, words(7) + "\r\n" + words(13));
    ASSERT_TRUE(insert_break(s));
    EXPECT_EQ(s, words(7) + "\r\n" + words(7) + "\r\n" + words(6));
    EXPECT_FALSE(insert_break(s));
    convert_breaks(s);
    EXPECT_EQ(s, words(7) + std::string(9, ' ') + words(7) + std::string(9, ' ') + words(6));
}

TEST(layout, the_breaks_end_on_every_input) {
    // The 78th column of the last line falls on position 255, a hyphen: breaking there would
    // be cut off again at once and the text stay the same for ever.
    std::string s = std::string(176, 'a') + "\r" + std::string(77, 'a') + "-";
    ASSERT_EQ(s.size(), 255u);
    const std::string before = s;
    EXPECT_FALSE(insert_break(s));
    EXPECT_EQ(s, before);
    // Every text of 255 breakable characters ends too, and every CR LF made survives whole.
    for (char c : std::string(" ,-./\b")) {
        std::string t(255, c);
        int calls = 0;
        while (insert_break(t)) ASSERT_LT(++calls, 10) << int(c);
        ASSERT_LE(t.size(), 255u);
        for (std::size_t i = 0; i < t.size(); ++i) {
            if (t[i] == '\r') {
                ASSERT_TRUE(i + 1 < t.size() && t[i + 1] == '\n') << int(c);
            }
        }
    }
}

TEST(layout, padding_is_cut_at255) {
    std::string s = "x\r\ny\r\nz\r\nw\r\nv";
    convert_breaks(s);
    const std::string pad(77, ' ');
    EXPECT_EQ(s, "x" + pad + "y" + pad + "z" + pad + "w" + std::string(20, ' '));
    EXPECT_EQ(s.size(), 255u);
}

TEST(list_text, dos_line_ends_and_the_end_of_text) {
    using importer::dos_text_lines;
    using v = std::vector<std::string>;
    EXPECT_EQ(dos_text_lines("A\r\nB\nC"), (v{"A", "B", "C"}));
    EXPECT_EQ(dos_text_lines("A\r\n\r\n\nB\r\n"), (v{"A", "", "", "B"}));
    EXPECT_EQ(dos_text_lines("A\r\nB\r\n\x1a"
                             "C\r\n"),
              (v{"A", "B"}));
    EXPECT_EQ(dos_text_lines("mid\rline\r\n"), (v{"mid\rline"}));
    EXPECT_EQ(dos_text_lines(""), v{});
    EXPECT_EQ(dos_text_lines(std::string(300, 'q') + "\r\nnext"), (v{std::string(255, 'q'), "next"}));
}

TEST(list_text, directory_answers) {
    using importer::normalise_directory;
    EXPECT_EQ(normalise_directory(""), "\\");
    EXPECT_EQ(normalise_directory("c:"), "c:");
    EXPECT_EQ(normalise_directory("c:\\box"), "c:\\box\\");
    EXPECT_EQ(normalise_directory("c:\\box\\"), "c:\\box\\");
    EXPECT_EQ(normalise_directory("/srv/box/"), "/srv/box/");
}

}  // namespace
