// The console's signal handlers, exit step and terminal restore, and nothing else.
#include "platform/console/ways_out.hpp"

#include "platform/console/console.hpp"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace console::ways_out {
namespace {

// The terminal as it was before raw mode; read by the signal handlers too.
struct termios saved_termios;
volatile sig_atomic_t raw_on = 0;
volatile sig_atomic_t raw_fd = -1;
volatile sig_atomic_t reset_colours_fd = -1;
volatile sig_atomic_t terminal_reset = 0;  // stopped and continued: the terminal forgot our colours
volatile sig_atomic_t wrap_switched = 0;   // a picture turned the terminal's line wrap off

// The ways a program can end without its exit handlers, and the stop; a crash gives the
// terminal back too before it takes its course.
constexpr std::array<int, 9> handled_signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP,
                                                SIGABRT, SIGSEGV, SIGBUS, SIGFPE};
std::array<struct sigaction, handled_signals.size()> previous_actions;
bool sigpipe_ours = false;

void make_raw(struct termios& t) {
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

void on_signal(int sig, siginfo_t* info, void* context) {
    int saved_errno = errno;
    bool was_raw = raw_on;
    restore_now();
    std::size_t i = 0;
    while (i < handled_signals.size() && handled_signals[i] != sig) ++i;
    if (sig == SIGTSTP) {
        // Stop as asked; raw mode comes back with SIGCONT.
        if (was_raw) raw_on = 0;
        ::raise(SIGSTOP);
        terminal_reset = 1;
        if (was_raw) {
            struct termios t;
            if (tcgetattr(raw_fd, &t) == 0) {
                make_raw(t);
                if (tcsetattr(raw_fd, TCSANOW, &t) == 0) raw_on = 1;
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
    console::flush();
    restore_now();
}

}  // namespace

void install() {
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
    if (!sigpipe_ours) return;
    restore_now();
    std::signal(SIGPIPE, SIG_DFL);
    ::raise(SIGPIPE);
}

}  // namespace console::ways_out
