// What the console's parts share among themselves: the one screen, the streams, the output.
#pragma once

#include "platform/console/screen_model.hpp"

#include <string>
#include <string_view>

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
extern streams io;
extern screen_model screen;  // the one screen of the program

void start();  // implicit on first use of anything

// --- output.cpp: the output buffer, the terminal form and the plain form ---------------------
void emit(std::string_view s);  // buffered, written out when the buffer is full
void drain();                   // writes out the buffer and nothing else; never draws
void write_all(int fd, const char* data, std::size_t size);

// The view that keeps the terminal showing what the model holds; null unless on a terminal.
screen_view* terminal_view();
void forget_terminal();               // where the terminal's cursor is and its colours: unknown
void terminal_start(int term_rows_asked);  // the terminal's size is asked; model row r is row r
void terminal_cursor_found(int row, int column);  // the terminal's answer at start-up
void terminal_rows_changed();         // the model's height changed
void place_cursor();                  // the terminal's cursor where the model's is
void leave_passthrough();             // the console's own output follows a picture
void enter_passthrough(std::uint8_t picture_attr);  // a picture's bytes follow, at the cursor
void plain_char(std::uint8_t c);      // the plain form of one output character
void plain_line_break();              // the plain form's open line ends (a cleared screen)

// --- keys.cpp ---------------------------------------------------------------------------------
bool ask_cursor_position(int& row, int& column);  // asks the terminal; false without an answer
void forget_input();                  // keys and bytes waiting, and the end seen, are dropped

}  // namespace console::detail
