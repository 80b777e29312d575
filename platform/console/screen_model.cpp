// The screen model's window, cursor, character output, scrolling and clearing; no output at all.
#include "platform/console/screen_model.hpp"

#include <algorithm>

namespace console {

// Holds a screen as a row-by-row array of cells with one cursor in absolute coordinates. Text goes
// from write through put, which stores glyphs and calls line_feed at the right edge; line_feed
// calls scroll_up on the frame's last row. The view, when given, is told after the cells change.
screen_model::screen_model(int rows) { reset(rows); }

void screen_model::reset(int rows, std::uint8_t fill) {
    // Set first: the cell count and whole() below both read it.
    rows_ = rows;
    cells_.assign(static_cast<std::size_t>(columns * rows_), cell{' ', fill});
    win_ = whole();
    cur_x_ = cur_y_ = 1;
}

std::string screen_model::row_text(int row) const {
    std::string s;
    // at() does no range check, so a bad row must stop here.
    if (row < 1 || row > rows_) return s;
    for (int x = 1; x <= columns; ++x) s += static_cast<char>(at(x, row).ch);
    return s;
}

bool screen_model::set_window(int x1, int y1, int x2, int y2) {
    if (x1 < 1 || y1 < 1 || x1 > x2 || y1 > y2 || x2 > columns || y2 > rows_) return false;
    win_ = {x1, y1, x2, y2};
    cur_x_ = x1;
    cur_y_ = y1;
    return true;
}

void screen_model::set_cursor(int x, int y) {
    cur_x_ = std::clamp(x, 1, columns);
    cur_y_ = std::clamp(y, 1, rows_);
}

bool screen_model::go_to(int x, int y) {
    // Window column 1 is x1 itself: with a window over columns 11 to 20, x = 10 gives 20 and x =
    // 11 gives 21, which is refused.
    int ax = win_.x1 + x - 1, ay = win_.y1 + y - 1;
    if (x < 1 || y < 1 || ax > win_.x2 || ay > win_.y2) return false;
    cur_x_ = ax;
    cur_y_ = ay;
    return true;
}

// A row of the frame at a time: every printed line of a long run scrolls, so this is hot.
void screen_model::scroll_up(const frame& f, std::uint8_t fill, screen_view* v) {
    const auto width = static_cast<std::ptrdiff_t>(f.x2 - f.x1 + 1);
    // Top down, so each row is copied up before it is overwritten; a one-row frame is only
    // blanked.
    for (int y = f.y1; y < f.y2; ++y) {
        const auto from = cells_.begin() + static_cast<std::ptrdiff_t>(index(f.x1, y + 1));
        std::copy(from, from + width, cells_.begin() + static_cast<std::ptrdiff_t>(index(f.x1, y)));
    }
    const auto last = cells_.begin() + static_cast<std::ptrdiff_t>(index(f.x1, f.y2));
    std::fill(last, last + width, cell{' ', fill});
    if (v) v->scrolled(f, fill);
}

void screen_model::clear(const frame& f, std::uint8_t fill, screen_view* v) {
    const auto width = static_cast<std::ptrdiff_t>(f.x2 - f.x1 + 1);
    for (int y = f.y1; y <= f.y2; ++y) {
        const auto row = cells_.begin() + static_cast<std::ptrdiff_t>(index(f.x1, y));
        std::fill(row, row + width, cell{' ', fill});
    }
    if (v) v->cleared(f, fill);
}

void screen_model::line_feed(const frame& f, std::uint8_t fill, screen_view* v) {
    if (cur_y_ < f.y2) {
        ++cur_y_;
    } else {
        scroll_up(f, fill, v);
    }
}

void screen_model::put(std::uint8_t c, std::uint8_t a, const frame& f, screen_view* v) {
    switch (c) {
    case 7:
        if (v) v->bell();
        return;
    case 8:
        // Stops at the frame's left edge and erases nothing.
        if (cur_x_ > f.x1) --cur_x_;
        return;
    case 10: line_feed(f, a, v); return;
    case 13: cur_x_ = f.x1; return;
    default: break;
    }
    at(cur_x_, cur_y_) = cell{c, a};
    if (v) v->drawn(cur_x_, cur_y_, cell{c, a});
    // The wrap is immediate: a glyph in the frame's bottom right cell scrolls the frame at once.
    if (++cur_x_ > f.x2) {
        cur_x_ = f.x1;
        line_feed(f, a, v);
    }
}

void screen_model::write(std::string_view text, screen_view* v) {
    for (char ch : text) put(static_cast<std::uint8_t>(ch), attr, win_, v);
}

}  // namespace console
