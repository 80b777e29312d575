// The console's start-up and its interface: streams chosen, the screen functions on the model,
// character output to the model and the chosen form, pictures through the old driver.
#include "platform/console/console.hpp"

#include "platform/console/ansi_driver.hpp"
#include "platform/console/console_detail.hpp"
#include "platform/console/ways_out.hpp"

#include "formats/cp437.hpp"
#include "platform/wait_clock/wait_clock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace console {

namespace detail {
unit_state state;
}  // namespace detail

namespace {

using detail::io;
using detail::out_kind;
using detail::screen;

bool& started = detail::state.started;
bool& detached = detail::state.detached;
int& rows = detail::state.rows;

ansi_driver& driver = detail::state.driver;

// Where output goes and keys come from: standard input and output, or when they belong to a
// caller, the terminal named by ORBIT_LOCAL_TTY or nowhere but the screen.
void choose_streams() {
    if (detached) {
        const char* tty = std::getenv("ORBIT_LOCAL_TTY");
        int fd = (tty && *tty) ? ::open(tty, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (fd >= 0 && isatty(fd)) {
            io.out = out_kind::terminal;
            io.out_fd = io.in_fd = fd;
            io.in_tty = true;
        } else {
            if (fd >= 0) ::close(fd);
            io.out = out_kind::model_only;
            io.out_fd = io.in_fd = -1;
            io.in_tty = false;
        }
    } else {
        io.out_fd = 1;
        io.in_fd = 0;
        io.out = isatty(1) ? out_kind::terminal : out_kind::plain;
        io.in_tty = isatty(0);
    }
}

// The terminal, once chosen: colours given back at the end, its size, raw keys, and where the
// shell left its cursor.
void take_terminal() {
    ways_out::give_back_on(io.out_fd);
    detail::terminal_start(rows);
    if (!io.in_tty) return;
    ways_out::enter_raw(io.in_fd);
    // The answer comes on the keyboard, so only ask a terminal that is also the keyboard.
    struct stat in_st, out_st;
    const char* term = std::getenv("TERM");
    bool dumb = term && std::string_view(term) == "dumb";  // such a terminal never answers
    int r, c;
    if (ways_out::raw_active() && !dumb && fstat(io.in_fd, &in_st) == 0 && fstat(io.out_fd, &out_st) == 0 &&
        in_st.st_rdev == out_st.st_rdev && detail::ask_cursor_position(r, c))
        detail::terminal_cursor_found(r, c);
}

// Open groups of lines that go to the screen together; see lines_together.
int& lines_held = detail::state.lines_held;

// A line is on the screen when its end has been written, whatever comes after it: a long copy,
// a wait, or a Ctrl-C.
void out_char(std::uint8_t c) {
    if (io.out == out_kind::plain) detail::plain_char(c);
    if (io.out == out_kind::terminal) detail::leave_passthrough();
    screen.put(c, screen.attr, screen.window(), detail::terminal_view());
    if (c == 10 && lines_held == 0) flush();
}

// The picture's bytes on the terminal, as the old driver would have drawn them there.
class terminal_picture : public picture_out {
public:
    void text(std::uint8_t c, bool wraps, std::uint8_t attr) override {
        detail::enter_passthrough(attr);
        std::string bytes;
        picture_text_bytes(bytes, c, wraps);
        detail::emit(bytes);
    }
    void sequence(const std::string& seq, std::uint8_t attr_before) override {
        detail::enter_passthrough(attr_before);
        detail::emit(seq);
    }
    void wrap_switched_off() override { ways_out::note_wrap_switched(); }
    void line_end() override { flush(); }
};

// A transcript of a picture: its text, and blanks where it moves the cursor on.
class plain_picture : public picture_out {
public:
    void text(std::uint8_t c, bool, std::uint8_t) override { detail::plain_char(c); }
    void sequence(const std::string&, std::uint8_t) override {}
    void moved_right(int n) override {
        for (int i = 0; i < n; ++i) detail::plain_char(' ');
    }
    void line_end() override { flush(); }
};

class no_picture : public picture_out {
public:
    void text(std::uint8_t, bool, std::uint8_t) override {}
    void sequence(const std::string&, std::uint8_t) override {}
};

picture_out& picture_form() {
    static terminal_picture terminal;
    static plain_picture plain;
    static no_picture none;
    switch (io.out) {
    case out_kind::terminal: return terminal;
    case out_kind::plain: return plain;
    default: return none;
    }
}

}  // namespace

void detail::start() {
    if (started) return;
    started = true;
    const char* nc = std::getenv("NO_COLOR");
    io.no_color = nc && *nc;
    screen.reset(rows, 7);
    screen.attr = 7;
    choose_streams();
    ways_out::install();
    if (io.out == out_kind::terminal) take_terminal();
}

// --- the interface -----------------------------------------------------------------------------------

void set_rows(int r) {
    if (r < 1 || r > 60) return;
    rows = r;
    if (started) {
        screen.reset(rows, screen.attr);
        detail::terminal_rows_changed();
    }
}

void detach_from_stdio() {
    if (detached) return;
    detached = true;
    if (!started) return;
    // Standard input and output are handed over as they were found.
    flush();
    ways_out::restore_now();
    ways_out::give_back_on(-1);
    detail::forget_input();
    detail::forget_terminal();
    choose_streams();
    if (io.out == out_kind::terminal) {
        ways_out::give_back_on(io.out_fd);
        detail::terminal_start(rows);
        if (io.in_tty) ways_out::enter_raw(io.in_fd);
    }
}

void clrscr() {
    detail::start();
    // What a cleared screen shows next does not go on the line that was there before.
    if (io.out == out_kind::plain) detail::plain_line_break();
    screen.clear(screen.window(), screen.attr, detail::terminal_view());
    screen.go_to(1, 1);
}

void clreol() {
    detail::start();
    frame w = screen.window();
    screen.clear({screen.cursor_x(), screen.cursor_y(), w.x2, screen.cursor_y()}, screen.attr, detail::terminal_view());
}

void gotoxy(int x, int y) {
    detail::start();
    screen.go_to(x, y);
}

int wherex() {
    detail::start();
    return screen.where_x();
}

int wherey() {
    detail::start();
    return screen.where_y();
}

void window(int x1, int y1, int x2, int y2) {
    detail::start();
    screen.set_window(x1, y1, x2, y2);
}

void textcolor(std::uint8_t colour) {
    detail::start();
    screen.attr = static_cast<std::uint8_t>((screen.attr & 0x70) | (colour & 0x8F));
}

void textbackground(std::uint8_t colour) {
    detail::start();
    screen.attr = static_cast<std::uint8_t>((screen.attr & 0x8F) | ((colour & 7) << 4));
}

std::uint8_t textattr() {
    detail::start();
    return screen.attr;
}

void set_textattr(std::uint8_t a) {
    detail::start();
    screen.attr = a;
}

void write(std::string_view text) {
    detail::start();
    for (char ch : text) out_char(static_cast<std::uint8_t>(ch));
}

void write_char(std::uint8_t c) {
    detail::start();
    out_char(c);
}

void writeln(std::string_view text) {
    detail::start();
    write(text);
    out_char(13);
    out_char(10);
}

void write_utf8(std::string_view text) { write(cp437::from_utf8(text)); }

void writeln_utf8(std::string_view text) { writeln(cp437::from_utf8(text)); }

void dos_char_out(std::uint8_t c) {
    detail::start();
    driver.out(c, screen, picture_form());
}

void flush() {
    detail::start();
    detail::place_cursor();
    detail::drain();
}

namespace {

// writeln_batch and writeln_lines, on views of the lines.
void write_lines(const std::vector<std::string_view>& lines) {
    const frame w = screen.window();
    const std::size_t height = static_cast<std::size_t>(w.y2 - w.y1 + 1);
    const std::size_t width = static_cast<std::size_t>(w.x2 - w.x1 + 1);
    // A row that the window shows at the end was written after the window had scrolled at
    // least once, so it holds nothing from before, whatever came earlier: two windows' worth of
    // lines at the end give the same screen as all of them. Only lines that neither wrap nor
    // carry a control character are passed by the model.
    std::size_t passed = 0;
    if (lines.size() > 2 * height) {
        passed = lines.size() - 2 * height;
        for (std::size_t i = 0; i < passed && passed > 0; ++i) {
            if (lines[i].size() >= width) passed = 0;
            for (char c : lines[i])
                if (static_cast<std::uint8_t>(c) < 32) passed = 0;
        }
    }
    lines_together together;
    std::size_t i = 0;
    if (io.out == out_kind::plain) {
        for (; i < passed; ++i) detail::plain_line(lines[i]);
    } else if (io.out == out_kind::terminal && passed > 0) {
        // A terminal shows every line as it scrolls through and keeps it in its history. Once
        // the cursor stands at the window's bottom left, each passed line is the same on the
        // terminal: its glyphs on the bottom row, then one scroll; where the terminal cannot take
        // them that way they go through the model like the rest.
        while (i < passed && (screen.cursor_x() != w.x1 || screen.cursor_y() != w.y2)) writeln(lines[i++]);
        if (detail::terminal_lines_scroll_through(lines, i, passed)) i = passed;
    } else {
        i = passed;
    }
    for (; i < lines.size(); ++i) writeln(lines[i]);
}

}  // namespace

void writeln_batch(const std::vector<std::string>& lines) {
    detail::start();
    write_lines(std::vector<std::string_view>(lines.begin(), lines.end()));
}

void writeln_lines(std::string_view text) {
    detail::start();
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    write_lines(lines);
}

lines_together::lines_together() { ++lines_held; }

lines_together::~lines_together() {
    if (--lines_held == 0) flush();
}

void delay(unsigned ms) {
    detail::start();
    flush();
    // On the units' one clock, so that a held clock lets the pause pass in no time.
    wait_clock::pause_ms(ms);
}

void reset() {
    if (started) {
        flush();
        ways_out::restore_now();
        ways_out::give_back_on(-1);
    }
    detail::state = detail::unit_state{};
}

const screen_model& model() {
    detail::start();
    return detail::screen;
}

cell cell_at(int column, int row) {
    detail::start();
    if (column < 1 || column > screen_model::columns || row < 1 || row > screen.rows()) return cell{' ', 7};
    return screen.at(column, row);
}

int screen_rows() {
    detail::start();
    return screen.rows();
}

int screen_columns() { return screen_model::columns; }

std::string row_text(int row) {
    detail::start();
    return screen.row_text(row);
}

int cursor_column() {
    detail::start();
    return screen.cursor_x();
}

int cursor_row() {
    detail::start();
    return screen.cursor_y();
}

}  // namespace console
