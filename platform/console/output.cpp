// The console's output: the buffer, the terminal form (ANSI sequences, glyphs as UTF-8) that
// follows the screen model, and the plain form for pipes.
#include "platform/console/console_detail.hpp"
#include "platform/console/ways_out.hpp"

#include "formats/cp437.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace console::detail {
namespace {

constexpr int columns = screen_model::columns;

// The PC's colour numbers 0-7 in the order of the ANSI colour digits.
constexpr std::array<int, 8> ansi_digit = {0, 4, 2, 6, 1, 5, 3, 7};

std::string& out_buf = state.out_buf;
bool& term_known = state.term_known;
int& term_x = state.term_x;
int& term_y = state.term_y;
bool& term_attr_known = state.term_attr_known;
std::uint8_t& term_attr = state.term_attr;
int& row_offset = state.row_offset;
int& term_rows = state.term_rows;
int& term_cols = state.term_cols;
bool& passthrough = state.passthrough;
bool& pending_cr = state.pending_cr;
bool& plain_line_open = state.plain_line_open;

// Each glyph's UTF-8 form, made once on first use.
const std::string& glyph(std::uint8_t c) {
    static const std::array<std::string, 256> glyphs = [] {
        std::array<std::string, 256> g;
        for (int i = 0; i < 256; ++i) g[static_cast<std::size_t>(i)] = cp437::glyph_utf8(static_cast<std::uint8_t>(i));
        return g;
    }();
    return glyphs[c];
}

// ESC [ and numbers separated by ';', then the final character.
std::string csi(std::initializer_list<int> numbers, char final) {
    std::string s = "\x1b[";
    bool first = true;
    for (int n : numbers) {
        if (!first) s += ';';
        first = false;
        s += std::to_string(n);
    }
    s += final;
    return s;
}

// Text whose glyphs are the same characters in UTF-8 (code page 437 agrees with ASCII from the
// blank to the tilde) goes out as it stands, instead of glyph by glyph.
bool as_it_stands(std::string_view text) {
    for (char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

void emit_glyphs(std::string_view text) {
    if (as_it_stands(text)) {
        emit(text);
        return;
    }
    for (char c : text) emit(glyph(static_cast<std::uint8_t>(c)));
}

bool row_shown(int y) { return y + row_offset >= 1 && y + row_offset <= term_rows; }

void check_reset() {
    if (ways_out::take_terminal_reset()) term_known = term_attr_known = false;
}

void term_colour(std::uint8_t a);
void term_redraw(int x1, int y1, int x2, int y2);

// A short terminal follows the output down: when a row below its bottom is written or the cursor
// goes there, the terminal scrolls up to it (what leaves its top goes into its history, as on
// every scroll) and shows the rows that came into sight. No row the program writes is lost.
void follow_down(int y) {
    int shift = y + row_offset - term_rows;
    if (shift <= 0) return;
    term_colour(7);  // the rows that come in are blank in the PC's plain colours
    emit(csi({term_rows, 1}, 'H'));
    for (int i = 0; i < std::min(shift, term_rows); ++i)
        emit(
            "\x1b"
            "D");
    row_offset -= shift;
    term_known = false;
    term_redraw(1, std::max(1, y - shift + 1), columns, y);
}

void term_goto(int x, int y) {
    check_reset();
    if (term_known && term_x == x && term_y == y) return;
    follow_down(y);
    if (!row_shown(y)) {
        term_known = false;
        return;
    }
    emit(csi({y + row_offset, std::min(x, term_cols)}, 'H'));
    term_known = x <= term_cols;
    term_x = x;
    term_y = y;
}

void term_colour(std::uint8_t a) {
    if (io.no_color) return;
    check_reset();
    if (term_attr_known && term_attr == a) return;
    int fg = a & 15;
    int fg_code = fg < 8 ? 30 + ansi_digit[static_cast<std::size_t>(fg)]
                         : 90 + ansi_digit[static_cast<std::size_t>(fg - 8)];
    int bg_code = 40 + ansi_digit[static_cast<std::size_t>((a >> 4) & 7)];
    emit((a & 0x80) ? csi({0, fg_code, bg_code, 5}, 'm') : csi({0, fg_code, bg_code}, 'm'));
    term_attr_known = true;
    term_attr = a;
}

void term_glyph(int x, int y, std::uint8_t c, std::uint8_t a) {
    if (x > term_cols) return;
    term_goto(x, y);
    if (!row_shown(y)) return;
    term_colour(a);
    emit(glyph(c));
    if (++term_x > term_cols) term_known = false;  // terminals differ in when they wrap
}

void term_redraw(int x1, int y1, int x2, int y2) {
    for (int y = y1; y <= y2; ++y)
        for (int x = x1; x <= x2; ++x) term_glyph(x, y, screen.at(x, y).ch, screen.at(x, y).attr);
}

class terminal_screen : public screen_view {
public:
    void drawn(int x, int y, cell c) override {
        leave_passthrough();
        term_glyph(x, y, c.ch, c.attr);
    }

    // An index at the bottom of a scrolling region moves the rows inside the terminal, and on
    // the whole screen keeps what scrolls off in the terminal's history; the new row takes the
    // background in force, as it does in the screen.
    void scrolled(const frame& f, std::uint8_t fill) override {
        leave_passthrough();
        const int rows = screen.rows();
        if (f.x1 != 1 || f.x2 != columns) {
            term_redraw(f.x1, f.y1, f.x2, f.y2);
            return;
        }
        term_colour(fill);
        if (f.y1 == 1 && f.y2 == rows && rows + row_offset > term_rows) {
            // A short terminal showed the top of the screen; from now on it shows the bottom, and
            // what leaves its top goes into its history as on every other scroll.
            int shift = 1 + rows + row_offset - term_rows;
            row_offset = term_rows - rows;
            term_known = false;
            term_goto(1, rows);
            for (int i = 0; i < std::min(shift, term_rows); ++i)
                emit(
                    "\x1b"
                    "D");
            term_known = false;
            term_redraw(1, std::max(1, rows - shift + 1), columns, rows);
            return;
        }
        int top = std::max(1, f.y1 + row_offset), bottom = std::min(term_rows, f.y2 + row_offset);
        if (top > bottom) return;
        bool whole = f.y1 == 1 && f.y2 == rows && row_offset + rows == term_rows;
        if (!whole) emit(csi({top, bottom}, 'r'));
        term_known = false;
        term_goto(1, bottom - row_offset);
        emit(
            "\x1b"
            "D");
        // The index leaves the cursor where it was; only giving the margins back moves it home.
        if (!whole) {
            emit("\x1b[r");
            term_known = false;
        }
        // The row that scrolled into sight below was not on the terminal.
        if (f.y2 + row_offset > term_rows) term_redraw(f.x1, bottom - row_offset, f.x2, bottom - row_offset);
    }

    void cleared(const frame& f, std::uint8_t fill) override {
        leave_passthrough();
        term_colour(fill);
        if (f.x1 == 1 && f.x2 == columns && f.y1 == 1 && f.y2 == screen.rows()) {
            emit("\x1b[H\x1b[2J");
            row_offset = 0;  // a full screen shows its top, where it begins
            term_known = true;
            term_x = term_y = 1;
            return;
        }
        for (int y = f.y1; y <= f.y2; ++y) {
            if (!row_shown(y)) continue;
            if (f.x2 == columns) {
                term_goto(f.x1, y);
                emit("\x1b[K");
            } else {
                for (int x = f.x1; x <= f.x2; ++x) term_glyph(x, y, ' ', fill);
            }
        }
    }

    void bell() override { emit("\a"); }
};

terminal_screen the_terminal;

}  // namespace

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE) ways_out::output_lost();
            if (errno == EAGAIN) {
                struct pollfd p = {fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void drain() {
    if (!out_buf.empty() && io.out_fd >= 0) write_all(io.out_fd, out_buf.data(), out_buf.size());
    out_buf.clear();
}

void emit(std::string_view s) {
    if (io.out == out_kind::model_only) return;
    out_buf.append(s);
    if (out_buf.size() >= 1 << 16) drain();
}

screen_view* terminal_view() { return io.out == out_kind::terminal ? &the_terminal : nullptr; }

void forget_terminal() {
    passthrough = false;
    term_known = term_attr_known = false;
}

void terminal_start(int rows_asked) {
    struct winsize ws;
    bool known = ioctl(io.out_fd, TIOCGWINSZ, &ws) == 0;
    term_rows = (known && ws.ws_row > 0) ? ws.ws_row : rows_asked;
    term_cols = (known && ws.ws_col > 0) ? std::min<int>(ws.ws_col, columns) : columns;
    row_offset = 0;
    forget_terminal();
}

void terminal_cursor_found(int r, int c) {
    row_offset = std::min(r - 1, term_rows - screen.rows());
    screen.set_cursor(std::min(columns, c), std::min(screen.rows(), r - row_offset));
    term_known = true;
    term_x = screen.cursor_x();
    term_y = screen.cursor_y();
}

void terminal_rows_changed() {
    term_known = false;
    row_offset = std::min(row_offset, term_rows - screen.rows());
}

// The terminal must show the whole screen in its full width, so that an index on its bottom row
// scrolls exactly what the model would scroll, and every row that is left stale on it is
// written again by the lines the model draws after these before it could show.
bool terminal_lines_scroll_through(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
    const int rows = screen.rows();
    const frame w = screen.window();
    if (io.out != out_kind::terminal || from >= to) return false;
    if (w.x1 != 1 || w.x2 != columns || w.y1 != 1 || w.y2 != rows || row_offset + rows != term_rows) return false;
    if (screen.cursor_x() != 1 || screen.cursor_y() != rows) return false;
    leave_passthrough();
    term_goto(1, rows);
    if (!row_shown(rows)) return false;
    term_colour(screen.attr);
    const std::size_t shown_width = static_cast<std::size_t>(term_cols);
    for (std::size_t i = from; i < to; ++i) {
        const std::string_view line = lines[i];
        emit_glyphs(line.substr(0, std::min(line.size(), shown_width)));
        emit(
            "\r\x1b"
            "D");
    }
    term_known = false;
    return true;
}

void place_cursor() {
    if (io.out == out_kind::terminal && !passthrough) term_goto(screen.cursor_x(), screen.cursor_y());
}

void leave_passthrough() {
    if (!passthrough) return;
    passthrough = false;
    term_known = false;
    term_attr_known = false;
}

void enter_passthrough(std::uint8_t picture_attr) {
    if (io.out != out_kind::terminal || passthrough) return;
    term_goto(screen.cursor_x(), screen.cursor_y());
    if (!io.no_color && !(term_attr_known && term_attr == picture_attr)) term_colour(picture_attr);
    passthrough = true;
}

void plain_char(std::uint8_t c) {
    if (c == 13) {
        pending_cr = true;
        return;
    }
    if (c == 10) {
        pending_cr = false;
        plain_line_open = false;
        emit("\n");
        return;
    }
    if (pending_cr) {
        pending_cr = false;
        emit("\r");
    }
    if (c == 7 || c == 8) return;  // a transcript has no bell and does not step back
    emit(glyph(c));
    plain_line_open = true;
}

void plain_line(std::string_view line) {
    if (!as_it_stands(line)) {
        for (char c : line) plain_char(static_cast<std::uint8_t>(c));
        plain_char(13);
        plain_char(10);
        return;
    }
    // As plain_char would have it: a CR still waiting goes out before the first glyph only.
    if (pending_cr && !line.empty()) emit("\r");
    emit(line);
    pending_cr = false;
    plain_line_open = false;
    emit("\n");
}

void plain_line_break() {
    if (!plain_line_open) return;
    pending_cr = false;
    plain_line_open = false;
    emit("\n");
}

}  // namespace console::detail
