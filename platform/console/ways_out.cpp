// The console's ways out: its exit step, the stop, and the terminal restore, which the
// program's ending (platform/ending) runs from its handlers and at exit.
#include "platform/console/ways_out.hpp"

#include "platform/console/console.hpp"
#include "platform/ending/ending.hpp"

#include <termios.h>
#include <unistd.h>

#include <csignal>

namespace console::ways_out {
namespace {

// The terminal as it was before raw mode; read by the signal handlers too.
struct termios saved_termios;
volatile sig_atomic_t raw_on = 0;
volatile sig_atomic_t raw_fd = -1;
volatile sig_atomic_t reset_colours_fd = -1;
volatile sig_atomic_t terminal_reset = 0;  // stopped and continued: the terminal forgot our colours
volatile sig_atomic_t wrap_switched = 0;   // a picture turned the terminal's line wrap off

// The handlers themselves belong to the program's ending (platform/ending): the console gives
// it the terminal's step (flush, then restore; restore alone from a handler) and the stop.
volatile sig_atomic_t raw_at_stop = 0;

void make_raw(struct termios& t) {
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

void at_exit() {
    console::flush();
    restore_now();
}

// SIGTSTP: stop with the terminal given back; raw mode comes back with SIGCONT.
void before_stop() {
    raw_at_stop = raw_on;
    restore_now();
}

void after_continue() {
    terminal_reset = 1;
    if (!raw_at_stop) return;
    struct termios t;
    if (tcgetattr(raw_fd, &t) == 0) {
        make_raw(t);
        if (tcsetattr(raw_fd, TCSANOW, &t) == 0) raw_on = 1;
    }
}

}  // namespace

void install() {
    ending::at_end(ending::step::terminal, at_exit, restore_now);
    ending::on_stop(before_stop, after_continue);
}

void give_back_on(int fd) { reset_colours_fd = fd; }

void enter_raw(int fd) {
    if (fd < 0 || raw_on) return;
    // A program started in the background must not take the terminal from the shell.
    if (fd == 0 && tcgetpgrp(fd) != getpgrp()) return;
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return;
    saved_termios = t;
    make_raw(t);
    if (tcsetattr(fd, TCSANOW, &t) == 0) {
        raw_fd = fd;
        raw_on = 1;
    }
}

bool raw_active() { return raw_on; }

void leave_raw() {
    if (!raw_on) return;
    tcsetattr(raw_fd, TCSANOW, &saved_termios);
    raw_on = 0;
}

void note_wrap_switched() { wrap_switched = 1; }

bool take_terminal_reset() {
    if (!terminal_reset) return false;
    terminal_reset = 0;
    return true;
}

// Only async-signal-safe calls: it runs from the signal handlers too.
void restore_now() {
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
    if (raw_on) {
        tcsetattr(raw_fd, TCSANOW, &saved_termios);
        raw_on = 0;
    }
}

void output_lost() {
    if (!ending::sigpipe_ignored()) return;
    restore_now();
    std::signal(SIGPIPE, SIG_DFL);
    ::raise(SIGPIPE);
}

}  // namespace console::ways_out
