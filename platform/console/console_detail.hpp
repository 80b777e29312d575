// What the console's parts share among themselves: the one screen, the streams, the output.
#pragma once

#include "platform/console/ansi_driver.hpp"
#include "platform/console/screen_model.hpp"

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace console::detail {

enum class out_kind { terminal, plain, model_only };

// Where output goes and keys come from, chosen at start-up (console.cpp).
struct streams {
    out_kind out = out_kind::plain;
    int out_fd = 1;
    int in_fd = 0;
    bool in_tty = false;
    bool no_color = false;
};

// Everything the console keeps between calls, in one block, as it stands before start-up. What
// the signal handlers read (the terminal's saved modes) is not here but in ways_out.cpp, where
// it is of the types a handler may touch.
struct unit_state {
    // console.cpp: the streams, the one screen of the program, start-up and the old driver
    streams io;
    screen_model screen = screen_model(25);
    bool started = false;
    bool detached = false;
    int rows = 25;
    ansi_driver driver;
    int lines_held = 0;  // open groups of lines that go to the screen together

    // output.cpp: the output buffer, what the terminal shows, the plain form's open line
    std::string out_buf;
    bool term_known = false;  // where the terminal's cursor stands and its colours, when known
    int term_x = 0, term_y = 0;
    bool term_attr_known = false;
    std::uint8_t term_attr = 0;
    // Model row r is terminal row r + row_offset. A terminal shorter than the screen shows the
    // top rows after a full clear and follows the output down from there; the rows it cannot
    // show are kept in the model only.
    int row_offset = 0;
    int term_rows = 25;  // the terminal's height, as it answered at the start
    // A terminal narrower than the screen shows each row up to its own width; the rest of the
    // row is kept in the model only, so no row runs into the next.
    int term_cols = screen_model::columns;
    bool passthrough = false;      // the terminal's cursor and colours belong to a picture just shown
    bool pending_cr = false;       // plain form: a CR waits to see whether an LF follows
    bool plain_line_open = false;  // plain form: the transcript's last line has text and no end yet

    // keys.cpp: keys and input bytes waiting
    std::deque<std::uint8_t> keys;      // DOS key codes waiting
    std::deque<std::uint8_t> in_bytes;  // bytes read from the input but not yet taken apart
    bool in_eof = false;
    bool plain_last_cr = false;  // plain form: an LF right after a CR is the same line end
};
extern unit_state state;

// The fields the parts use by name.
inline streams& io = state.io;
inline screen_model& screen = state.screen;  // the one screen of the program

void start();  // implicit on first use of anything

// --- output.cpp: the output buffer, the terminal form and the plain form ---------------------
void emit(std::string_view s);  // buffered, written out when the buffer is full
void drain();                   // writes out the buffer and nothing else; never draws
void write_all(int fd, const char* data, std::size_t size);

// The view that keeps the terminal showing what the model holds; null unless on a terminal.
screen_view* terminal_view();
void forget_terminal();                           // where the terminal's cursor is and its colours: unknown
void terminal_start(int term_rows_asked);         // the terminal's size is asked; model row r is row r
void terminal_cursor_found(int row, int column);  // the terminal's answer at start-up
void terminal_rows_changed();                     // the model's height changed
void place_cursor();                              // the terminal's cursor where the model's is
// Lines [from, to) shown on the terminal as they scroll through the whole screen from its bottom
// row, which is where the model's cursor stands, without being drawn in the model; false (and
// nothing written) where the window, the terminal or the cursor are not so.
bool terminal_lines_scroll_through(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to);
void leave_passthrough();                           // the console's own output follows a picture
void enter_passthrough(std::uint8_t picture_attr);  // a picture's bytes follow, at the cursor
void plain_char(std::uint8_t c);                    // the plain form of one output character
void plain_line(std::string_view line);             // the plain form of writeln's line, no control characters in it
void plain_line_break();                            // the plain form's open line ends (a cleared screen)

// --- keys.cpp ---------------------------------------------------------------------------------
bool ask_cursor_position(int& row, int& column);  // asks the terminal; false without an answer
void forget_input();                              // keys and bytes waiting, and the end seen, are dropped

}  // namespace console::detail
