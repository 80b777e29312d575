// The console stand-in: the local text screen and keyboard of the PC, code page 437.
//
// The parts, one file each:
//   console.cpp       start-up (which streams), this interface on the one screen model
//   screen_model.*    the model: cells, text window, cursor, character output, scrolling,
//                     clearing; no output at all, so a test can drive one without a terminal
//   ansi_driver.*     the old console driver's interpreter for pictures (dos_char_out), and
//                     picture_to_terminal, the same as a pure function of the picture's bytes
//   output.cpp        the output buffer, the terminal form that follows the model, the plain form
//   keys.cpp          the keyboard: keys taken apart into DOS codes, readkey, readln
//   ways_out.*        signal handlers, the exit step and the terminal's restore, and only these
//   console_detail.hppwhat the parts share
//
// A model of the screen (80 columns, 25 rows unless a program asks for others; cells of CP437
// character and PC attribute) with a text window, cursor and colours, as the old console gave
// them; coordinates are 1-based and relative to the text window, as gotoxy had them. Scrolling
// happens in the model and tests read the model.
//
// Text is code page 437. A program writes its messages as plain UTF-8 literals and hands them
// over through cp437::from_utf8 (formats/cp437.hpp), or through write_utf8 and writeln_utf8
// below, which do that in one step.
//
// Where the output goes:
//   terminal     ANSI sequences, CP437 glyphs as UTF-8, raw keyboard; restored on every way out
//   not a tty    plain text lines without escape sequences; keys and lines from standard input
//   detached     the model only (a door whose caller sits on standard input and output), or the
//                terminal named by ORBIT_LOCAL_TTY
// NO_COLOR turns the console's own colours off; a picture shown by dos_char_out keeps its own.
//
// The plain form writes what a screen would show line by line: glyphs as UTF-8, a line end as
// LF, no bell and no step back; cursor moves, windows and colours stay in the model, and what
// follows a cleared screen begins a new line. A line read
// there is written out behind its prompt, as the screen would echo it. When standard input has
// ended, keypressed is false and readkey gives ESC (27), so no program waits for ever.
// On a terminal the first output goes on where the shell left the cursor. A terminal shorter
// than the screen follows the output down; one narrower shows each row up to its width.
#pragma once

#include "platform/console/screen_model.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace console {

// PC colour numbers.
enum : std::uint8_t {
    black = 0,
    blue = 1,
    green = 2,
    cyan = 3,
    red = 4,
    magenta = 5,
    brown = 6,
    light_grey = 7,
    dark_grey = 8,
    light_blue = 9,
    light_green = 10,
    light_cyan = 11,
    light_red = 12,
    light_magenta = 13,
    yellow = 14,
    white = 15,
};

// Start-up is implicit on first use; these choose before it.
void set_rows(int rows);   // screen height of the model, 25 by default
void detach_from_stdio();  // standard input and output belong to someone else (a caller);
                           // after start-up they are given back as they were found

// Screen.
void clrscr();  // clear the text window, cursor to its top left
void clreol();
void gotoxy(int x, int y);  // within the text window
int wherex();
int wherey();
void window(int x1, int y1, int x2, int y2);
void textcolor(std::uint8_t colour);
void textbackground(std::uint8_t colour);
std::uint8_t textattr();  // background × 16 + foreground
void set_textattr(std::uint8_t attr);

// Output through the console's character output: glyphs, except BEL (7) sounds, BS (8) moves
// back, LF (10) moves down, CR (13) returns to column 1.
void write(std::string_view cp437_text);
void write_char(std::uint8_t c);
void writeln(std::string_view cp437_text = {});
// The same for UTF-8 text (a message literal): converted to code page 437 first.
void write_utf8(std::string_view utf8_text);
void writeln_utf8(std::string_view utf8_text);

// DOS character output for ANSI pictures: escape sequences go to the terminal unchanged, every
// other byte is shown as its glyph, the four control codes above are carried out, and TAB
// becomes blanks up to DOS's next tab stop, as DOS itself expanded it. The sequences
// are those the old driver knew (ESC "[" with cursor moves, save and restore, clearing, colours,
// line wrap); others are dropped, and an ESC without "[" shows as its glyph.
void dos_char_out(std::uint8_t c);

// Output is held until a line ends, a key is read or a delay begins; a program that shows a
// line without its end (a prompt, a "Kopiere ..." before the copy) calls this before a long step.
void flush();

// Lines a program has ready at one moment, each written as writeln writes it and all reaching
// the screen together (a batch of records done at once). Those that the text window would scroll
// away within the same write are not drawn in the screen's model, yet a transcript and a terminal
// (and so its history) still get every line in order, and the screen ends exactly as line by line.
void writeln_batch(const std::vector<std::string>& cp437_lines);
// The same for lines held as one text, each ended by LF (which stands for writeln's line end),
// so that a program holding many lines keeps them in one buffer.
void writeln_lines(std::string_view cp437_lines);

// Lines a program has ready at one moment (the report of a batch of records done at once) reach
// the screen together when the group ends, in one write instead of one per line.
class lines_together {
public:
    lines_together();
    ~lines_together();
    lines_together(const lines_together&) = delete;
    lines_together& operator=(const lines_together&) = delete;
};

// Keyboard. Extended keys give 0, then their DOS scan code on the next call (cursor keys, Home,
// End, the page keys, Insert, Delete, F1 to F12, Alt and a letter, Ctrl-@ as 3); umlauts come
// as CP437; Enter gives 13 and Backspace 8. ESC alone is 27; ESC followed at once by more is a
// key's sequence.
bool keypressed();
std::uint8_t readkey();                         // waits, no echo
std::string readln(std::size_t max_len = 255);  // one line, echoed, CP437, without its end
bool input_ended();                             // not a terminal and standard input is at its end
bool on_terminal();                             // the screen and the keys are a terminal (not a pipe, not detached)
void clear_keys();                              // drop every waiting key
int keyboard_fd();                              // where keys come from, for a wait on it beside other lines
                                                // (keypressed first: keys held count before it); -1 none

void delay(unsigned milliseconds);

// The console as before its start-up, the terminal given back: for a test that runs one
// program's steps after another's in one process. The next use starts it afresh.
void reset();

// The model, for tests and for the programs that restore what was under a pop-up.
const screen_model& model();
cell cell_at(int column, int row);  // absolute screen position, 1-based
int screen_rows();
int screen_columns();
std::string row_text(int row);  // CP437 characters of one row
int cursor_column();            // absolute
int cursor_row();

}  // namespace console
