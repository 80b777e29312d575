// The old console driver's interpreter for pictures: DOS character output with ESC [ sequences.
#pragma once

#include "platform/console/screen_model.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace console {

// Where a picture goes besides the model: the terminal, a transcript, or nowhere.
class picture_out {
public:
    virtual ~picture_out() = default;
    // A byte shown as text (a glyph, or BEL, BS, LF, CR), before the model takes it; `wraps`
    // when it is written into the last column with line wrap on.
    virtual void text(std::uint8_t c, bool wraps, std::uint8_t attr) = 0;
    // A sequence the driver knew, written anew as the terminal is to get it.
    virtual void sequence(const std::string& seq, std::uint8_t attr_before) = 0;
    virtual void moved_right(int) {}  // the cursor moved on by so many columns
    virtual void wrap_switched_off() {}
    virtual void line_end() {}  // a line feed has been carried out
};

// The driver's own state: its colours are its own, the cursor is the model's. It draws over
// the whole screen, not the text window.
class ansi_driver {
public:
    void out(std::uint8_t c, screen_model& m, picture_out& o);  // one byte of DOS character output
    std::uint8_t attr() const { return attr_; }

private:
    void byte(std::uint8_t c, screen_model& m, picture_out& o);
    void text(std::uint8_t c, screen_model& m, picture_out& o);
    void apply(char final, std::string_view body, screen_model& m, picture_out& o);
    void update_attr();

    int state_ = 0;  // 0 text, 1 after ESC, 2 inside ESC [
    std::string seq_;
    int fg_ = 7, bg_ = 0;
    bool bold_ = false, blink_ = false, reverse_ = false;
    std::uint8_t attr_ = 7;
    int saved_x_ = 1, saved_y_ = 1;
    bool wrap_ = true;  // line wrap at the last column, switched by ESC [ ?7 h and l
    // DOS's own count of the column for its character output, which expands a TAB to blanks up
    // to the next multiple of 8 by it. DOS counts every printable byte, those of escape
    // sequences too, since the driver that moves the cursor sits below it.
    std::uint8_t dos_column_ = 0;
};

// The numbers of a sequence's body ("1;;31"): -1 where a number is left out, each at most 9999.
std::vector<int> ansi_params(std::string_view body);

// The sequence ESC "[" body final as it goes to the terminal, written anew from what the old
// driver took out of it; empty where the driver did nothing.
std::string driver_sequence(char final, std::string_view body, int rows = 25);

// A text byte of a picture as the terminal gets it (see picture_out::text).
void picture_text_bytes(std::string& out, std::uint8_t c, bool wraps);

// A whole picture on a fresh 80 × 25 screen: the bytes a terminal is sent for it. Pure: no
// state of the console is read or changed.
std::string picture_to_terminal(std::string_view picture);

}  // namespace console
