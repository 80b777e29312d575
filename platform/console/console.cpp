// The console stand-in: screen model, terminal and plain-text output, keyboard, restoring the tty.
#include "platform/console/console.hpp"

#include "formats/cp437.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

namespace console {
namespace {

enum class out_kind { terminal, plain, model_only };

constexpr int columns = 80;

// The PC's colour numbers 0-7 in the order of the ANSI colour digits.
constexpr std::array<int, 8> ansi_digit = {0, 4, 2, 6, 1, 5, 3, 7};

// Scan codes of the letters, for Alt and a letter typed as ESC and the letter.
constexpr std::array<std::uint8_t, 26> alt_scan = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                                   49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};

// --- module state -------------------------------------------------------------------------------

bool started = false;
bool detached = false;
int rows = 25;
out_kind out_mode = out_kind::plain;
int out_fd = 1;
int in_fd = 0;
bool in_tty = false;
bool no_color = false;

std::vector<cell> screen;
int win_x1 = 1, win_y1 = 1, win_x2 = columns, win_y2 = 25;  // absolute, inclusive
int cur_x = 1, cur_y = 1;                                     // absolute
std::uint8_t attr = 7;

// What the terminal shows: where its cursor stands and which colours are in force, when known.
bool term_known = false;
int term_x = 0, term_y = 0;
bool term_attr_known = false;
std::uint8_t term_attr = 0;
// Model row r is terminal row r + row_offset. A terminal shorter than the screen shows the top
// rows after a full clear and the bottom ones, where the cursor goes on, once the screen
// scrolls; the rows it cannot show are kept in the model only.
int row_offset = 0;
int term_rows = 25;          // the terminal's height, as it answered at the start
bool passthrough = false;    // the terminal's cursor and colours belong to a picture just shown

std::string out_buf;
bool pending_cr = false;     // plain form: a CR waits to see whether an LF follows
bool plain_line_open = false;  // plain form: the transcript's last line has text and no end yet

// The old console driver's own state for pictures: its colours are its own, the cursor is shared.
int ansi_state = 0;          // 0 text, 1 after ESC, 2 inside ESC [
std::string ansi_seq;
int ansi_fg = 7, ansi_bg = 0;
bool ansi_bold = false, ansi_blink = false, ansi_reverse = false;
std::uint8_t ansi_attr = 7;
int saved_x = 1, saved_y = 1;
bool ansi_wrap = true;       // line wrap at the last column, switched by ESC [ ?7 h and l
// DOS's own count of the column for its character output, which expands a TAB to blanks up to
// the next multiple of 8 by it. DOS counts every printable byte, those of escape sequences too,
// since the driver that moves the cursor sits below it.
std::uint8_t dos_column = 0;

// Keyboard.
std::deque<std::uint8_t> keys;     // DOS key codes waiting
std::deque<std::uint8_t> in_bytes; // bytes read from the input but not yet taken apart
bool in_eof = false;
bool plain_last_cr = false;        // plain form: an LF right after a CR is the same line end

// The terminal as it was before raw mode; read by the signal handlers too.
struct termios saved_termios;
volatile sig_atomic_t raw_active = 0;
volatile sig_atomic_t raw_fd = -1;
volatile sig_atomic_t reset_colours_fd = -1;
volatile sig_atomic_t terminal_reset = 0;  // stopped and continued: the terminal forgot our colours
volatile sig_atomic_t wrap_switched = 0;   // a picture turned the terminal's line wrap off

// The ways a program can end without its exit handlers, and the stop; a crash gives the
// terminal back too before it takes its course.
constexpr std::array<int, 9> handled_signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP,
                                                SIGABRT, SIGSEGV, SIGBUS, SIGFPE};
std::array<struct sigaction, handled_signals.size()> previous_actions;
// SIGPIPE is ignored instead, so that a line to a peer that has gone does not end the program;
// when the console's own output has lost its reader, the console ends it as the signal would.
bool sigpipe_ours = false;

void restore_tty_now();

std::array<std::string, 256> glyphs;

// --- terminal mode and the ways out -------------------------------------------------------------

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE && sigpipe_ours) {
                restore_tty_now();
                std::signal(SIGPIPE, SIG_DFL);
                ::raise(SIGPIPE);
            }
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

// Keys arrive one at a time without echo; Ctrl-C still ends the program through SIGINT, and
// Enter gives CR as it did on the PC.
void make_raw(struct termios& t) {
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

void enter_raw() {
    if (!in_tty || raw_active) return;
    // A program started in the background must not take the terminal from the shell.
    if (in_fd == 0 && tcgetpgrp(in_fd) != getpgrp()) return;
    struct termios t;
    if (tcgetattr(in_fd, &t) != 0) return;
    saved_termios = t;
    make_raw(t);
    if (tcsetattr(in_fd, TCSANOW, &t) == 0) {
        raw_fd = in_fd;
        raw_active = 1;
    }
}

// Only async-signal-safe calls: it runs from the signal handlers too.
void restore_tty_now() {
    if (reset_colours_fd >= 0) {
        static const char reset[] = "\x1b[0m";
        ssize_t ignored = ::write(reset_colours_fd, reset, sizeof reset - 1);
        (void)ignored;
        if (wrap_switched) {
            // The shell gets its terminal back with line wrap, whatever the last picture left.
            static const char wrap_on[] = "\x1b[?7h";
            ignored = ::write(reset_colours_fd, wrap_on, sizeof wrap_on - 1);
            (void)ignored;
            wrap_switched = 0;
        }
    }
    if (raw_active) {
        tcsetattr(raw_fd, TCSANOW, &saved_termios);
        raw_active = 0;
    }
}

void on_signal(int sig, siginfo_t* info, void* context) {
    int saved_errno = errno;
    bool was_raw = raw_active;
    restore_tty_now();
    std::size_t i = 0;
    while (i < handled_signals.size() && handled_signals[i] != sig) ++i;
    if (sig == SIGTSTP) {
        // Stop as asked; raw mode comes back with SIGCONT.
        if (was_raw) raw_active = 0;
        ::raise(SIGSTOP);
        terminal_reset = 1;
        if (was_raw) {
            struct termios t;
            if (tcgetattr(raw_fd, &t) == 0) {
                make_raw(t);
                if (tcsetattr(raw_fd, TCSANOW, &t) == 0) raw_active = 1;
            }
        }
        errno = saved_errno;
        return;
    }
    if (i < handled_signals.size()) {
        const struct sigaction& prev = previous_actions[i];
        if (prev.sa_flags & SA_SIGINFO) {
            if (prev.sa_sigaction) prev.sa_sigaction(sig, info, context);
        } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
            prev.sa_handler(sig);
        }
    }
    // End as the signal would have ended the program.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    errno = saved_errno;
}

void at_exit() {
    flush();
    restore_tty_now();
}

void install_handlers() {
    for (std::size_t i = 0; i < handled_signals.size(); ++i) {
        struct sigaction current {};
        sigaction(handled_signals[i], nullptr, &current);
        previous_actions[i] = current;
        // A signal the program was started to ignore stays ignored.
        if (current.sa_handler == SIG_IGN && !(current.sa_flags & SA_SIGINFO)) continue;
        struct sigaction act {};
        act.sa_sigaction = on_signal;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_SIGINFO;
        sigaction(handled_signals[i], &act, nullptr);
    }
    struct sigaction pipe_action {};
    sigaction(SIGPIPE, nullptr, &pipe_action);
    if (pipe_action.sa_handler == SIG_DFL && !(pipe_action.sa_flags & SA_SIGINFO)) {
        std::signal(SIGPIPE, SIG_IGN);
        sigpipe_ours = true;
    }
    std::atexit(at_exit);
}

// --- input bytes --------------------------------------------------------------------------------

// One byte of input: -1 when none came within timeout_ms (negative waits), -2 at the end.
int next_byte(int timeout_ms) {
    if (!in_bytes.empty()) {
        int b = in_bytes.front();
        in_bytes.pop_front();
        return b;
    }
    if (in_eof || in_fd < 0) return -2;
    for (;;) {
        struct pollfd p = {in_fd, POLLIN, 0};
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            in_eof = true;
            return -2;
        }
        if (r == 0) return -1;
        char buf[4096];
        ssize_t n = ::read(in_fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            in_eof = true;
            return -2;
        }
        if (n == 0) {
            in_eof = true;
            return -2;
        }
        for (ssize_t i = 1; i < n; ++i) in_bytes.push_back(static_cast<std::uint8_t>(buf[i]));
        return static_cast<std::uint8_t>(buf[0]);
    }
}

void unread_byte(int b) { in_bytes.push_front(static_cast<std::uint8_t>(b)); }

// --- start-up -----------------------------------------------------------------------------------

void query_cursor();

// Where output goes and keys come from: standard input and output, or when they belong to a
// caller, the terminal named by ORBIT_LOCAL_TTY or nowhere but the model.
void choose_streams() {
    if (detached) {
        const char* tty = std::getenv("ORBIT_LOCAL_TTY");
        int fd = (tty && *tty) ? ::open(tty, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (fd >= 0 && isatty(fd)) {
            out_mode = out_kind::terminal;
            out_fd = in_fd = fd;
            in_tty = true;
        } else {
            if (fd >= 0) ::close(fd);
            out_mode = out_kind::model_only;
            out_fd = in_fd = -1;
            in_tty = false;
        }
    } else {
        out_fd = 1;
        in_fd = 0;
        out_mode = isatty(1) ? out_kind::terminal : out_kind::plain;
        in_tty = isatty(0);
    }
}

void ask_terminal_rows() {
    struct winsize ws;
    term_rows = (ioctl(out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) ? ws.ws_row : rows;
}

void start() {
    if (started) return;
    started = true;
    for (int c = 0; c < 256; ++c) glyphs[static_cast<std::size_t>(c)] = cp437::glyph_utf8(static_cast<std::uint8_t>(c));
    const char* nc = std::getenv("NO_COLOR");
    no_color = nc && *nc;
    screen.assign(static_cast<std::size_t>(columns * rows), cell{' ', 7});
    win_x1 = 1, win_y1 = 1, win_x2 = columns, win_y2 = rows;
    cur_x = 1, cur_y = 1;
    attr = 7;
    choose_streams();
    if (out_mode == out_kind::terminal) reset_colours_fd = out_fd;
    install_handlers();
    if (out_mode == out_kind::terminal) ask_terminal_rows();
    if (out_mode == out_kind::terminal && in_tty) {
        enter_raw();
        // The answer comes on the keyboard, so only ask a terminal that is also the keyboard.
        struct stat in_st, out_st;
        const char* term = std::getenv("TERM");
        bool dumb = term && std::string_view(term) == "dumb";  // such a terminal never answers
        if (raw_active && !dumb && fstat(in_fd, &in_st) == 0 && fstat(out_fd, &out_st) == 0 &&
            in_st.st_rdev == out_st.st_rdev)
            query_cursor();
    }
}

// Writes out what the buffer holds and nothing else: it never draws, so it can be called from
// anywhere in the drawing code without coming back into it.
void drain() {
    if (!out_buf.empty() && out_fd >= 0) write_all(out_fd, out_buf.data(), out_buf.size());
    out_buf.clear();
}

void emit(std::string_view s) {
    if (out_mode == out_kind::model_only) return;
    out_buf.append(s);
    if (out_buf.size() >= 1 << 16) drain();
}

cell& at(int x, int y) { return screen[static_cast<std::size_t>((y - 1) * columns + (x - 1))]; }

// --- terminal drawing ---------------------------------------------------------------------------

void leave_passthrough() {
    if (!passthrough) return;
    passthrough = false;
    term_known = false;
    term_attr_known = false;
}

bool row_shown(int y) { return y + row_offset >= 1 && y + row_offset <= term_rows; }

void term_goto(int x, int y) {
    if (terminal_reset) {
        terminal_reset = 0;
        term_known = term_attr_known = false;
    }
    if (term_known && term_x == x && term_y == y) return;
    if (!row_shown(y)) {
        term_known = false;
        return;
    }
    emit("\x1b[" + std::to_string(y + row_offset) + ";" + std::to_string(x) + "H");
    term_known = true;
    term_x = x;
    term_y = y;
}

void term_colour(std::uint8_t a) {
    if (no_color) return;
    if (terminal_reset) {
        terminal_reset = 0;
        term_known = term_attr_known = false;
    }
    if (term_attr_known && term_attr == a) return;
    std::string s = "\x1b[0;";
    int fg = a & 15;
    s += std::to_string(fg < 8 ? 30 + ansi_digit[static_cast<std::size_t>(fg)]
                               : 90 + ansi_digit[static_cast<std::size_t>(fg - 8)]);
    s += ";" + std::to_string(40 + ansi_digit[static_cast<std::size_t>((a >> 4) & 7)]);
    if (a & 0x80) s += ";5";
    s += "m";
    emit(s);
    term_attr_known = true;
    term_attr = a;
}

void term_glyph(int x, int y, std::uint8_t c, std::uint8_t a) {
    if (!row_shown(y)) return;
    term_goto(x, y);
    term_colour(a);
    emit(glyphs[c]);
    if (++term_x > columns) term_known = false;  // terminals differ in when they wrap
}

void term_redraw(int x1, int y1, int x2, int y2) {
    for (int y = y1; y <= y2; ++y)
        for (int x = x1; x <= x2; ++x) term_glyph(x, y, at(x, y).ch, at(x, y).attr);
}

// --- plain output ---------------------------------------------------------------------------------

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
    emit(glyphs[c]);
    plain_line_open = true;
}

// --- the model --------------------------------------------------------------------------------------

// The terminal follows unless it scrolls by itself (a picture's line feed).
void scroll_up(int x1, int y1, int x2, int y2, std::uint8_t fill, bool terminal_draws = true) {
    for (int y = y1; y < y2; ++y)
        for (int x = x1; x <= x2; ++x) at(x, y) = at(x, y + 1);
    for (int x = x1; x <= x2; ++x) at(x, y2) = cell{' ', fill};
    if (out_mode != out_kind::terminal || !terminal_draws) return;
    leave_passthrough();
    if (x1 == 1 && x2 == columns) {
        // An index at the bottom of a scrolling region moves the rows inside the terminal, and
        // on the whole screen keeps what scrolls off in the terminal's history; the new row
        // takes the background in force, as it does in the model.
        term_colour(fill);
        if (y1 == 1 && y2 == rows && rows + row_offset > term_rows) {
            // A short terminal showed the top of the screen; from now on it shows the bottom, and
            // what leaves its top goes into its history as on every other scroll.
            int shift = 1 + rows + row_offset - term_rows;
            row_offset = term_rows - rows;
            term_known = false;
            term_goto(1, rows);
            for (int i = 0; i < std::min(shift, term_rows); ++i) emit("\x1b" "D");
            term_known = false;
            term_redraw(1, std::max(1, rows - shift + 1), columns, rows);
            return;
        }
        int top = std::max(1, y1 + row_offset), bottom = std::min(term_rows, y2 + row_offset);
        if (top > bottom) return;
        bool whole = y1 == 1 && y2 == rows && row_offset + rows == term_rows;
        if (!whole) emit("\x1b[" + std::to_string(top) + ";" + std::to_string(bottom) + "r");
        term_known = false;
        term_goto(1, bottom - row_offset);
        emit("\x1b" "D");
        if (!whole) emit("\x1b[r");
        term_known = false;
        // The row that scrolled into sight below was not on the terminal.
        if (y2 + row_offset > term_rows) term_redraw(x1, bottom - row_offset, x2, bottom - row_offset);
    } else {
        term_redraw(x1, y1, x2, y2);
    }
}

void clear_area(int x1, int y1, int x2, int y2, std::uint8_t fill) {
    for (int y = y1; y <= y2; ++y)
        for (int x = x1; x <= x2; ++x) at(x, y) = cell{' ', fill};
    if (out_mode != out_kind::terminal) return;
    leave_passthrough();
    term_colour(fill);
    if (x1 == 1 && x2 == columns && y1 == 1 && y2 == rows) {
        emit("\x1b[H\x1b[2J");
        row_offset = 0;  // a full screen shows its top, where it begins
        term_known = true;
        term_x = term_y = 1;
        return;
    }
    for (int y = y1; y <= y2; ++y) {
        if (!row_shown(y)) continue;
        if (x2 == columns) {
            term_goto(x1, y);
            emit("\x1b[K");
        } else {
            for (int x = x1; x <= x2; ++x) term_glyph(x, y, ' ', fill);
        }
    }
}

// A line feed inside the bounds given: down one row, scrolling at the bottom.
void line_feed(int x1, int y1, int x2, int y2, std::uint8_t fill, bool terminal_draws) {
    if (cur_y < y2) {
        ++cur_y;
    } else {
        scroll_up(x1, y1, x2, y2, fill, terminal_draws);
    }
}

// The console's character output inside a frame: glyphs, and BEL, BS, LF, CR carried out.
void put(std::uint8_t c, std::uint8_t a, int x1, int y1, int x2, int y2, bool terminal_draws) {
    switch (c) {
    case 7:
        if (out_mode == out_kind::terminal) emit("\a");
        return;
    case 8:
        if (cur_x > x1) --cur_x;
        return;
    case 10:
        line_feed(x1, y1, x2, y2, a, terminal_draws);
        return;
    case 13:
        cur_x = x1;
        return;
    default:
        break;
    }
    at(cur_x, cur_y) = cell{c, a};
    if (terminal_draws) term_glyph(cur_x, cur_y, c, a);
    if (++cur_x > x2) {
        cur_x = x1;
        line_feed(x1, y1, x2, y2, a, terminal_draws);
    }
}

// A line is on the screen when its end has been written, whatever comes after it: a long copy,
// a wait, or a Ctrl-C.
void out_char(std::uint8_t c) {
    if (out_mode == out_kind::plain) plain_char(c);
    if (out_mode == out_kind::terminal) leave_passthrough();
    put(c, attr, win_x1, win_y1, win_x2, win_y2, out_mode == out_kind::terminal);
    if (c == 10) flush();
}

// Asks the terminal where its cursor is, so output goes on below what the shell left there. A
// busy machine may take a while to answer; a terminal that never answers costs a second once.
void query_cursor() {
    static const char ask[] = "\x1b[6n";
    write_all(out_fd, ask, sizeof ask - 1);
    std::string held;
    int r = 0, c = 0;
    bool answered = false;
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = 1000 - ((now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000);
        if (left <= 0) break;
        int b = next_byte(static_cast<int>(left));
        if (b < 0) break;
        held += static_cast<char>(b);
        auto esc = held.rfind("\x1b[");
        if (esc != std::string::npos && b == 'R') {
            std::string body = held.substr(esc + 2, held.size() - esc - 3);
            auto semi = body.find(';');
            if (semi != std::string::npos) {
                r = std::atoi(body.substr(0, semi).c_str());
                c = std::atoi(body.substr(semi + 1).c_str());
                held.erase(esc);
                answered = true;
                break;
            }
        }
    }
    // Keys typed meanwhile stay for the program.
    for (auto it = held.rbegin(); it != held.rend(); ++it) unread_byte(static_cast<std::uint8_t>(*it));
    if (!answered || r < 1 || c < 1) return;
    row_offset = std::min(r - 1, term_rows - rows);
    cur_y = std::min(rows, r - row_offset);
    cur_x = std::min(columns, c);
    term_known = true;
    term_x = cur_x;
    term_y = cur_y;
}

// --- keys -------------------------------------------------------------------------------------------

void push_extended(std::uint8_t scan) {
    keys.push_back(0);
    keys.push_back(scan);
}

std::uint8_t scan_of_tilde(int n) {
    switch (n) {
    case 1: case 7: return 71;   // Home
    case 2: return 82;           // Insert
    case 3: return 83;           // Delete
    case 4: case 8: return 79;   // End
    case 5: return 73;           // Page up
    case 6: return 81;           // Page down
    case 11: return 59;
    case 12: return 60;
    case 13: return 61;
    case 14: return 62;
    case 15: return 63;
    case 17: return 64;
    case 18: return 65;
    case 19: return 66;
    case 20: return 67;
    case 21: return 68;
    case 23: return 133;
    case 24: return 134;
    default: return 0;
    }
}

std::uint8_t scan_of_final(int f) {
    switch (f) {
    case 'A': return 72;
    case 'B': return 80;
    case 'C': return 77;
    case 'D': return 75;
    case 'H': return 71;
    case 'F': return 79;
    case 'P': return 59;
    case 'Q': return 60;
    case 'R': return 61;
    case 'S': return 62;
    case 'Z': return 15;  // Shift-Tab
    default: return 0;
    }
}

// Bytes that follow ESC closely belong to one key; a terminal sends them in one piece.
constexpr int escape_wait_ms = 50;

void take_escape() {
    int b = next_byte(escape_wait_ms);
    if (b < 0) {
        keys.push_back(27);
        return;
    }
    if (b == '[' || b == 'O') {
        std::string params;
        int f;
        for (;;) {
            f = next_byte(escape_wait_ms);
            if (f < 0) return;  // a broken sequence is no key
            if (f == '[' && b == '[' && params.empty()) {
                // The Linux console's F1 to F5: ESC [ [ A to E.
                int g = next_byte(escape_wait_ms);
                if (g >= 'A' && g <= 'E') push_extended(static_cast<std::uint8_t>(59 + (g - 'A')));
                return;
            }
            if (f >= 0x40 && f <= 0x7E) break;
            params += static_cast<char>(f);
            if (params.size() > 16) return;
        }
        std::uint8_t scan = 0;
        if (f == '~') {
            scan = scan_of_tilde(std::atoi(params.c_str()));
        } else if (f == 'R' && !params.empty()) {
            // A cursor position report is the terminal's answer, not a key (F3 comes bare).
        } else {
            scan = scan_of_final(f);
        }
        if (scan) push_extended(scan);
        return;
    }
    if (b == 27) {
        keys.push_back(27);
        unread_byte(27);
        return;
    }
    int lower = (b >= 'A' && b <= 'Z') ? b + 32 : b;
    if (lower >= 'a' && lower <= 'z') {
        push_extended(alt_scan[static_cast<std::size_t>(lower - 'a')]);
        return;
    }
    keys.push_back(27);
    unread_byte(b);
}

void take_utf8(int lead) {
    int need = (lead >= 0xF0) ? 3 : (lead >= 0xE0) ? 2 : (lead >= 0xC0) ? 1 : 0;
    if (need == 0) {
        keys.push_back(static_cast<std::uint8_t>(lead));
        return;
    }
    char32_t cp = static_cast<char32_t>(lead & (0x3F >> need));
    std::vector<int> got;
    for (int i = 0; i < need; ++i) {
        int b = next_byte(escape_wait_ms);
        if (b < 0 || (b & 0xC0) != 0x80) {
            // Not UTF-8 after all: the bytes are taken as code page 437.
            keys.push_back(static_cast<std::uint8_t>(lead));
            for (int g : got) keys.push_back(static_cast<std::uint8_t>(g));
            if (b >= 0) unread_byte(b);
            return;
        }
        got.push_back(b);
        cp = (cp << 6) | static_cast<char32_t>(b & 0x3F);
    }
    int c = cp437::from_unicode(cp);
    keys.push_back(static_cast<std::uint8_t>(c < 0 ? '?' : c));
}

// Takes apart the input into keys; waits for one when asked to.
void fill_keys(bool wait) {
    while (keys.empty()) {
        int b = next_byte(wait ? -1 : 0);
        if (b < 0) return;
        if (!in_tty) {
            // A script's line end is Enter, whether it ends in LF or CR LF.
            if (b == '\n') {
                if (plain_last_cr) {
                    plain_last_cr = false;
                    continue;
                }
                keys.push_back(13);
                continue;
            }
            plain_last_cr = (b == '\r');
        }
        if (b == 27) {
            take_escape();
        } else if (b == 127) {
            keys.push_back(8);
        } else if (b == 0) {
            push_extended(3);  // Ctrl-@: on the PC an extended key too, so a 0 is never alone
        } else if (b >= 0x80) {
            take_utf8(b);
        } else {
            keys.push_back(static_cast<std::uint8_t>(b));
        }
    }
}

bool have_keyboard() { return in_fd >= 0; }

}  // namespace

// --- the interface -----------------------------------------------------------------------------------

void set_rows(int r) {
    if (r < 1 || r > 60) return;
    rows = r;
    if (started) {
        screen.assign(static_cast<std::size_t>(columns * rows), cell{' ', attr});
        win_x1 = 1, win_y1 = 1, win_x2 = columns, win_y2 = rows;
        cur_x = cur_y = 1;
        term_known = false;
        row_offset = std::min(row_offset, term_rows - rows);
    }
}

void detach_from_stdio() {
    if (detached) return;
    detached = true;
    if (!started) return;
    // Standard input and output are handed over as they were found.
    flush();
    restore_tty_now();
    reset_colours_fd = -1;
    keys.clear();
    in_bytes.clear();
    in_eof = false;
    passthrough = false;
    term_known = term_attr_known = false;
    row_offset = 0;
    choose_streams();
    if (out_mode == out_kind::terminal) {
        reset_colours_fd = out_fd;
        ask_terminal_rows();
        enter_raw();
    }
}

void clrscr() {
    start();
    if (out_mode == out_kind::plain && plain_line_open) {
        // What a cleared screen shows next does not go on the line that was there before.
        pending_cr = false;
        plain_line_open = false;
        emit("\n");
    }
    clear_area(win_x1, win_y1, win_x2, win_y2, attr);
    cur_x = win_x1;
    cur_y = win_y1;
}

void clreol() {
    start();
    clear_area(cur_x, cur_y, win_x2, cur_y, attr);
}

void gotoxy(int x, int y) {
    start();
    int ax = win_x1 + x - 1, ay = win_y1 + y - 1;
    if (x < 1 || y < 1 || ax > win_x2 || ay > win_y2) return;
    cur_x = ax;
    cur_y = ay;
}

int wherex() {
    start();
    return cur_x - win_x1 + 1;
}

int wherey() {
    start();
    return cur_y - win_y1 + 1;
}

void window(int x1, int y1, int x2, int y2) {
    start();
    if (x1 < 1 || y1 < 1 || x1 > x2 || y1 > y2 || x2 > columns || y2 > rows) return;
    win_x1 = x1, win_y1 = y1, win_x2 = x2, win_y2 = y2;
    cur_x = x1;
    cur_y = y1;
}

void textcolor(std::uint8_t colour) {
    start();
    attr = static_cast<std::uint8_t>((attr & 0x70) | (colour & 0x8F));
}

void textbackground(std::uint8_t colour) {
    start();
    attr = static_cast<std::uint8_t>((attr & 0x8F) | ((colour & 7) << 4));
}

std::uint8_t textattr() {
    start();
    return attr;
}

void set_textattr(std::uint8_t a) {
    start();
    attr = a;
}

void write(std::string_view text) {
    start();
    for (char ch : text) out_char(static_cast<std::uint8_t>(ch));
}

void write_char(std::uint8_t c) {
    start();
    out_char(c);
}

void writeln(std::string_view text) {
    start();
    write(text);
    out_char(13);
    out_char(10);
}

namespace {

void ansi_update_attr() {
    int fg = ansi_fg | (ansi_bold ? 8 : 0), bg = ansi_bg;
    if (ansi_reverse) std::swap(fg, bg);
    ansi_attr = static_cast<std::uint8_t>(((bg & 7) << 4) | (fg & 15) | (ansi_blink ? 0x80 : 0));
}

std::vector<int> ansi_params(std::string_view body) {
    std::vector<int> p;
    int v = -1;
    for (char ch : body) {
        if (ch >= '0' && ch <= '9') {
            v = (v < 0 ? 0 : v) * 10 + (ch - '0');
            if (v > 9999) v = 9999;
        } else if (ch == ';') {
            p.push_back(v);
            v = -1;
        }
    }
    p.push_back(v);
    return p;
}

int param(const std::vector<int>& p, std::size_t i, int dflt) {
    return (i < p.size() && p[i] >= 0) ? p[i] : dflt;
}

// What the old console driver did with a sequence, in the model; the terminal gets the sequence.
void ansi_apply(char final, std::string_view body) {
    auto p = ansi_params(body);
    switch (final) {
    case 'H':
    case 'f':
        cur_y = std::clamp(param(p, 0, 1), 1, rows);
        cur_x = std::clamp(param(p, 1, 1), 1, columns);
        break;
    case 'A': cur_y = std::max(1, cur_y - std::max(1, param(p, 0, 1))); break;
    case 'B': cur_y = std::min(rows, cur_y + std::max(1, param(p, 0, 1))); break;
    case 'C': cur_x = std::min(columns, cur_x + std::max(1, param(p, 0, 1))); break;
    case 'D': cur_x = std::max(1, cur_x - std::max(1, param(p, 0, 1))); break;
    case 's': saved_x = cur_x, saved_y = cur_y; break;
    case 'u': cur_x = saved_x, cur_y = saved_y; break;
    case 'J': {
        int mode = param(p, 0, 0);
        if (mode == 2) {
            for (auto& c : screen) c = cell{' ', ansi_attr};
            cur_x = cur_y = 1;
        } else if (mode == 0) {
            for (int x = cur_x; x <= columns; ++x) at(x, cur_y) = cell{' ', ansi_attr};
            for (int y = cur_y + 1; y <= rows; ++y)
                for (int x = 1; x <= columns; ++x) at(x, y) = cell{' ', ansi_attr};
        } else if (mode == 1) {
            for (int y = 1; y < cur_y; ++y)
                for (int x = 1; x <= columns; ++x) at(x, y) = cell{' ', ansi_attr};
            for (int x = 1; x <= cur_x; ++x) at(x, cur_y) = cell{' ', ansi_attr};
        }
        break;
    }
    case 'K':
        for (int x = cur_x; x <= columns; ++x) at(x, cur_y) = cell{' ', ansi_attr};
        break;
    case 'h':
    case 'l':
        if (body == "7" || body == "?7" || body == "=7") {
            ansi_wrap = final == 'h';
            if (!ansi_wrap && out_mode == out_kind::terminal) wrap_switched = 1;
        }
        break;
    case 'm':
        for (std::size_t i = 0; i < p.size(); ++i) {
            int v = p[i] < 0 ? 0 : p[i];
            if (v == 0) {
                ansi_fg = 7, ansi_bg = 0;
                ansi_bold = ansi_blink = ansi_reverse = false;
            } else if (v == 1) {
                ansi_bold = true;
            } else if (v == 5) {
                ansi_blink = true;
            } else if (v == 7) {
                ansi_reverse = true;
            } else if (v >= 30 && v <= 37) {
                ansi_fg = ansi_digit[static_cast<std::size_t>(v - 30)];
            } else if (v >= 40 && v <= 47) {
                ansi_bg = ansi_digit[static_cast<std::size_t>(v - 40)];
            }
        }
        ansi_update_attr();
        break;
    default:
        break;
    }
}

// Only the sequences the old driver knew reach the terminal, and only as it understood them. A
// picture is outside input: other sequences could make the terminal answer into the keyboard,
// switch screens, empty its history, hide the cursor or catch the mouse, and outlast the
// program; a number of thirty digits is no position on any screen. So the sequence is written
// anew from what the driver took out of it: positions and counts no larger than the screen,
// only the colour numbers it had, and nothing at all where it did nothing.
std::string driver_sequence(char final, std::string_view body) {
    if (final == 'h' || final == 'l') {
        if (body == "7" || body == "?7" || body == "=7") return "\x1b[" + std::string(body) + final;  // line wrap
        return {};
    }
    if (!std::all_of(body.begin(), body.end(), [](char ch) { return (ch >= '0' && ch <= '9') || ch == ';'; }))
        return {};
    const auto p = ansi_params(body);
    auto number = [](int v, int most) { return v < 0 ? std::string() : std::to_string(std::min(v, most)); };
    switch (final) {
    case 'H':
    case 'f':
    {
        std::string row = number(param(p, 0, -1), rows), column = number(param(p, 1, -1), columns);
        return "\x1b[" + row + (column.empty() ? "" : ";" + column) + final;
    }
    case 'A': case 'B': case 'C': case 'D':
        return "\x1b[" + number(param(p, 0, -1), columns) + final;
    case 's': case 'u':
        return std::string("\x1b[") + final;
    case 'J': {
        int mode = param(p, 0, 0);
        return mode <= 2 ? "\x1b[" + std::to_string(mode) + "J" : std::string();
    }
    case 'K':
        return "\x1b[K";  // the driver cleared to the end of the line, whatever followed
    case 'm': {
        std::string kept;
        for (int v : p) {
            v = std::max(v, 0);
            if (v == 0 || v == 1 || v == 5 || v == 7 || (v >= 30 && v <= 37) || (v >= 40 && v <= 47))
                kept += (kept.empty() ? "" : ";") + std::to_string(v);
        }
        return kept.empty() ? std::string() : "\x1b[" + kept + "m";
    }
    default:
        return {};
    }
}

void enter_passthrough() {
    if (out_mode != out_kind::terminal || passthrough) return;
    term_goto(cur_x, cur_y);
    if (!no_color && !(term_attr_known && term_attr == ansi_attr)) term_colour(ansi_attr);
    passthrough = true;
}

// A byte of a picture shown as text: the driver writes over the whole screen, not the window.
void dos_text(std::uint8_t c) {
    if (out_mode == out_kind::plain) {
        plain_char(c);
    } else if (out_mode == out_kind::terminal) {
        enter_passthrough();
        if (c == 10) {
            emit("\x1b" "D");  // down in the same column, whatever the tty makes of a line feed
        } else if (c == 7 || c == 8 || c == 13) {
            emit(std::string(1, static_cast<char>(c)));
        } else {
            emit(glyphs[c]);
            // The old driver went on to the next row as soon as the last column was written; a
            // terminal waits for the next character, so a line end behind a full row would not
            // leave the empty row the picture had on the PC.
            if (cur_x == columns && ansi_wrap) emit("\r\x1b" "D");
        }
    }
    if (!ansi_wrap && cur_x == columns && c != 7 && c != 8 && c != 10 && c != 13) {
        at(cur_x, cur_y) = cell{c, ansi_attr};  // without wrap the last column is written over
        return;
    }
    put(c, ansi_attr, 1, 1, columns, rows, false);
    // The terminal scrolled by itself with the line feed; the model has done the same.
    if (c == 10) flush();
}

}  // namespace

void dos_char_out(std::uint8_t c) {
    start();
    if (c == 9) {
        int blanks = 8 - (dos_column & 7);
        for (int i = 0; i < blanks; ++i) dos_char_out(' ');
        return;
    }
    if (c >= 0x20) ++dos_column;
    else if (c == 13) dos_column = 0;
    else if (c == 8 && dos_column > 0) --dos_column;
    switch (ansi_state) {
    case 0:
        if (c == 27) {
            ansi_state = 1;
            return;
        }
        dos_text(c);
        return;
    case 1:
        if (c == '[') {
            ansi_state = 2;
            ansi_seq = "\x1b[";
            return;
        }
        // Only ESC [ begins a sequence for the driver; a lone ESC is a glyph.
        ansi_state = 0;
        dos_text(27);
        dos_char_out(c);
        return;
    default:
        if (c >= 0x20 && c <= 0x3F) {
            ansi_seq += static_cast<char>(c);
            if (ansi_seq.size() > 64) {
                ansi_state = 0;  // no driver keeps a sequence that long
                ansi_seq.clear();
            }
            return;
        }
        ansi_state = 0;
        if (c >= 0x40 && c <= 0x7E) {
            ansi_seq += static_cast<char>(c);
            std::string_view body(ansi_seq);
            body = body.substr(2, body.size() - 3);
            if (out_mode == out_kind::terminal) {
                std::string seq = driver_sequence(static_cast<char>(c), body);
                if (!seq.empty()) {
                    enter_passthrough();
                    emit(seq);
                }
            }
            if (out_mode == out_kind::plain && c == 'C') {
                // Pictures leave blanks by moving the cursor on; a transcript needs them as blanks.
                int n = std::min(columns - cur_x, std::max(1, param(ansi_params(body), 0, 1)));
                for (int i = 0; i < n; ++i) plain_char(' ');
            }
            ansi_apply(static_cast<char>(c), body);
            if (out_mode == out_kind::terminal && c == 'J' && param(ansi_params(body), 0, 0) == 2) {
                // The old driver put the cursor home after clearing; terminals leave it.
                emit("\x1b[H");
            }
            ansi_seq.clear();
            return;
        }
        // A sequence broken by another byte is dropped; the byte counts on its own.
        ansi_seq.clear();
        dos_char_out(c);
        return;
    }
}

void flush() {
    start();
    if (out_mode == out_kind::terminal && !passthrough) term_goto(cur_x, cur_y);
    drain();
}

bool keypressed() {
    start();
    flush();
    if (!have_keyboard()) return false;
    if (in_tty) enter_raw();
    fill_keys(false);
    return !keys.empty();
}

std::uint8_t readkey() {
    start();
    flush();
    if (!have_keyboard()) return 27;
    if (in_tty) enter_raw();
    fill_keys(true);
    if (keys.empty()) return 27;  // input has ended: as if the user had left with ESC
    std::uint8_t k = keys.front();
    keys.pop_front();
    return k;
}

std::string readln(std::size_t max_len) {
    start();
    flush();
    std::string line;
    if (!have_keyboard()) return line;
    if (!in_tty || out_mode != out_kind::terminal) {
        // A script's line: up to LF, a CR before it dropped, UTF-8 taken to code page 437. A
        // keyboard whose screen is elsewhere (output to a file) types it in the terminal's own
        // line mode, which echoes it.
        bool was_raw = raw_active;
        if (was_raw) {
            tcsetattr(raw_fd, TCSANOW, &saved_termios);
            raw_active = 0;
        }
        // No character takes more than four bytes in UTF-8, so this keeps all the field can
        // hold and a CR behind it; the rest of the line is read and thrown away, however long.
        const std::size_t keep = 4 * max_len + 1;
        std::string raw;
        bool ended = false;
        auto take = [&](int b) {
            if (raw.size() < keep) raw += static_cast<char>(b);
        };
        while (!keys.empty() && !ended) {
            // Keys already taken apart come first.
            std::uint8_t k = keys.front();
            keys.pop_front();
            if (k == 13) ended = true;
            else take(k);
        }
        while (!ended) {
            int b = next_byte(-1);
            if (b < 0 || b == '\n') break;
            take(b);
        }
        if (was_raw) enter_raw();
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        line = cp437::from_utf8(raw);
        if (line.size() > max_len) line.resize(max_len);
        writeln(line);
        flush();
        return line;
    }
    enter_raw();
    for (;;) {
        fill_keys(true);
        if (keys.empty()) break;
        std::uint8_t k = keys.front();
        keys.pop_front();
        if (k == 13) break;
        if (k == 0) {
            if (!keys.empty()) keys.pop_front();
            continue;
        }
        if (k == 8) {
            if (!line.empty()) {
                line.pop_back();
                out_char(8);
                out_char(' ');
                out_char(8);
                flush();
            }
            continue;
        }
        if (k < 32) continue;
        if (line.size() >= max_len) continue;
        line += static_cast<char>(k);
        out_char(k);
        flush();
    }
    writeln();
    flush();
    return line;
}

bool input_ended() {
    start();
    if (in_tty) return false;
    if (!keys.empty() || !in_bytes.empty()) return false;
    if (in_fd < 0) return true;
    if (!in_eof) {
        int b = next_byte(0);
        if (b >= 0) unread_byte(b);
    }
    return in_eof;
}

void clear_keys() {
    start();
    keys.clear();
    if (!in_tty) return;  // a script's input is not thrown away
    in_bytes.clear();
    tcflush(in_fd, TCIFLUSH);
    while (next_byte(0) >= 0) {
    }
    in_bytes.clear();
}

void delay(unsigned ms) {
    start();
    flush();
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

cell cell_at(int column, int row) {
    start();
    if (column < 1 || column > columns || row < 1 || row > rows) return cell{' ', 7};
    return at(column, row);
}

int screen_rows() {
    start();
    return rows;
}

int screen_columns() { return columns; }

std::string row_text(int row) {
    start();
    std::string s;
    if (row < 1 || row > rows) return s;
    for (int x = 1; x <= columns; ++x) s += static_cast<char>(at(x, row).ch);
    return s;
}

int cursor_column() {
    start();
    return cur_x;
}

int cursor_row() {
    start();
    return cur_y;
}

}  // namespace console
