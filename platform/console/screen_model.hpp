// The screen model: 80 columns of CP437 character and PC attribute, a text window, a cursor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace console {

struct cell {
    std::uint8_t ch;
    std::uint8_t attr;
};

// A rectangle of the screen, absolute and inclusive, 1-based.
struct frame {
    int x1, y1, x2, y2;
};

// What follows the model's changes onto a real screen (the terminal output); the model itself
// does no output, so a test can drive it alone. Every call comes after the model has changed.
class screen_view {
public:
    virtual ~screen_view() = default;
    virtual void drawn(int x, int y, cell c) = 0;                  // a glyph written into a cell
    virtual void scrolled(const frame& f, std::uint8_t fill) = 0;  // the frame's rows up by one
    virtual void cleared(const frame& f, std::uint8_t fill) = 0;
    virtual void bell() = 0;
};

// The screen as the old console kept it. Coordinates are absolute unless a name says they are
// relative to the text window, as gotoxy had them.
class screen_model {
public:
    static constexpr int columns = 80;

    explicit screen_model(int rows = 25);
    // A new size: every cell blank in `fill`, the window the whole screen, the cursor home.
    void reset(int rows, std::uint8_t fill = 7);

    int rows() const { return rows_; }
    frame whole() const { return {1, 1, columns, rows_}; }
    cell& at(int x, int y) { return cells_[index(x, y)]; }
    cell at(int x, int y) const { return cells_[index(x, y)]; }
    std::string row_text(int row) const;  // CP437 characters of one row; empty outside the screen

    // The text window; one that does not fit the screen is refused and nothing changes.
    frame window() const { return win_; }
    bool set_window(int x1, int y1, int x2, int y2);

    // The cursor, absolute; the window-relative forms are gotoxy, wherex and wherey.
    int cursor_x() const { return cur_x_; }
    int cursor_y() const { return cur_y_; }
    void set_cursor(int x, int y);  // clamped to the screen
    bool go_to(int x, int y);       // relative to the window; outside it nothing changes
    int where_x() const { return cur_x_ - win_.x1 + 1; }
    int where_y() const { return cur_y_ - win_.y1 + 1; }

    std::uint8_t attr = 7;  // the colours written with: background × 16 + foreground

    // The console's character output inside a frame with an attribute: glyphs, wrapping at the
    // frame's right edge, and BEL, BS, LF, CR carried out. A line feed on the frame's last row
    // scrolls the frame; the new row takes the attribute written with.
    void put(std::uint8_t c, std::uint8_t a, const frame& f, screen_view* v);
    void line_feed(const frame& f, std::uint8_t fill, screen_view* v);
    void scroll_up(const frame& f, std::uint8_t fill, screen_view* v);
    void clear(const frame& f, std::uint8_t fill, screen_view* v);

    // Output through the text window in `attr`, as write and writeln do.
    void write(std::string_view cp437_text, screen_view* v = nullptr);

private:
    std::size_t index(int x, int y) const { return static_cast<std::size_t>((y - 1) * columns + (x - 1)); }
    int rows_ = 25;
    std::vector<cell> cells_;
    frame win_{1, 1, columns, 25};
    int cur_x_ = 1, cur_y_ = 1;
};

}  // namespace console
