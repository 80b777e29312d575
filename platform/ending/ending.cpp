// The program's end: the handlers of the ending signals and of crashes, and the steps in order.
#include "platform/ending/ending.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>

namespace ending {

namespace {

struct action_pair {
    void (*action)();
    void (*signal_safe)();
};

constexpr std::size_t max_actions = 8;
struct step_actions {
    std::array<action_pair, max_actions> list{};
    std::size_t count = 0;
};
std::array<step_actions, 3> steps;

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int crash_signals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE};

struct sigaction previous_ending[std::size(ending_signals)];
struct sigaction previous_crash[std::size(crash_signals)];
struct sigaction previous_stop;
std::terminate_handler previous_terminate = nullptr;

void (*stop_before)() = nullptr;
void (*stop_after)() = nullptr;

bool installed = false;
bool alarm_taken = false;
bool stop_taken = false;
bool pipe_ours = false;

volatile std::sig_atomic_t started = 0;   // the end has begun
volatile std::sig_atomic_t pending = 0;   // an ending signal kept for the next safe point
volatile std::sig_atomic_t waiting = 0;   // the program waits at a safe place
volatile std::sig_atomic_t deferred = 0;  // steps 1 or 2 have actions: the end must be safe
volatile std::sig_atomic_t safe_forms_done = 0;

void run_signal_safe_forms() {
    if (safe_forms_done) return;
    safe_forms_done = 1;
    for (const auto& s : steps)
        for (std::size_t i = 0; i < s.count; ++i)
            if (s.list[i].signal_safe) s.list[i].signal_safe();
}

// Ends the program as `sig` would, through the action there was before this unit's.
void die_by(int sig, const struct sigaction& before) {
    sigaction(sig, &before, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    // The one before did not end the program: the signal's own default does.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

const struct sigaction& previous_of_ending(int sig) {
    for (std::size_t i = 0; i < std::size(ending_signals); ++i)
        if (ending_signals[i] == sig) return previous_ending[i];
    return previous_ending[0];
}

void end_by_signal(int sig) {
    run_steps();
    die_by(sig, previous_of_ending(sig));
}

void on_ending_signal(int sig) {
    if (started) return;  // the program is ending already
    if (!deferred) {
        // Nothing that needs a safe moment: give the terminal back and end now.
        int saved = errno;
        started = 1;
        run_signal_safe_forms();
        die_by(sig, previous_of_ending(sig));
        errno = saved;
        return;
    }
    if (waiting || pending) {
        end_by_signal(pending ? static_cast<int>(pending) : sig);
        return;
    }
    pending = sig;
    alarm(2);
}

void on_alarm(int) {
    if (pending && !started) end_by_signal(static_cast<int>(pending));
}

// A crash: what can be given back from here is, then whoever handled the crash before (a
// sanitizer's report, say) gets it as it came, and in the end the signal's default.
void on_crash(int sig, siginfo_t* info, void* context) {
    run_signal_safe_forms();
    for (std::size_t i = 0; i < std::size(crash_signals); ++i) {
        if (crash_signals[i] != sig) continue;
        const struct sigaction& prev = previous_crash[i];
        if (prev.sa_flags & SA_SIGINFO) {
            if (prev.sa_sigaction) prev.sa_sigaction(sig, info, context);
        } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
            prev.sa_handler(sig);
        }
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
}

void on_stop_signal(int) {
    int saved = errno;
    if (stop_before) stop_before();
    ::raise(SIGSTOP);
    if (stop_after) stop_after();
    errno = saved;
}

void on_terminate() {
    run_steps();
    if (previous_terminate) previous_terminate();
    std::abort();
}

void at_exit() { run_steps(); }

bool ignored(const struct sigaction& a) { return a.sa_handler == SIG_IGN && !(a.sa_flags & SA_SIGINFO); }

void take(int sig, void (*handler)(int), const sigset_t& mask, struct sigaction& before) {
    sigaction(sig, nullptr, &before);
    // A signal the program was started to ignore stays ignored.
    if (ignored(before)) return;
    struct sigaction act {};
    act.sa_handler = handler;
    act.sa_mask = mask;
    sigaction(sig, &act, nullptr);
}

sigset_t ending_mask() {
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : ending_signals) sigaddset(&mask, s);
    sigaddset(&mask, SIGALRM);
    return mask;
}

void take_alarm() {
    if (alarm_taken) return;
    alarm_taken = true;
    struct sigaction act {};
    act.sa_handler = on_alarm;
    act.sa_mask = ending_mask();
    sigaction(SIGALRM, &act, nullptr);
}

}  // namespace

void install() {
    if (installed) return;
    installed = true;
    std::atexit(at_exit);
    previous_terminate = std::set_terminate(on_terminate);
    const sigset_t mask = ending_mask();
    for (std::size_t i = 0; i < std::size(ending_signals); ++i)
        take(ending_signals[i], on_ending_signal, mask, previous_ending[i]);
    for (std::size_t i = 0; i < std::size(crash_signals); ++i) {
        sigaction(crash_signals[i], nullptr, &previous_crash[i]);
        if (ignored(previous_crash[i])) continue;
        struct sigaction act {};
        act.sa_sigaction = on_crash;
        act.sa_flags = SA_SIGINFO;
        sigemptyset(&act.sa_mask);
        sigaction(crash_signals[i], &act, nullptr);
    }
    struct sigaction pipe_action {};
    sigaction(SIGPIPE, nullptr, &pipe_action);
    if (pipe_action.sa_handler == SIG_DFL && !(pipe_action.sa_flags & SA_SIGINFO)) {
        std::signal(SIGPIPE, SIG_IGN);
        pipe_ours = true;
    }
}

void at_end(step s, void (*action)(), void (*signal_safe)()) {
    install();
    step_actions& list = steps[static_cast<std::size_t>(s)];
    for (std::size_t i = 0; i < list.count; ++i)
        if (list.list[i].action == action && list.list[i].signal_safe == signal_safe) return;
    if (list.count == max_actions) std::abort();  // a fixed table: more is a mistake in the program
    // Filled before it is counted: a handler that reads the table sees whole entries only.
    list.list[list.count] = {action, signal_safe};
    ++list.count;
    if (action && s != step::terminal) {
        take_alarm();
        deferred = 1;
    }
}

void on_stop(void (*before_stop)(), void (*after_continue)()) {
    install();
    stop_before = before_stop;
    stop_after = after_continue;
    if (stop_taken) return;
    stop_taken = true;
    sigset_t none;
    sigemptyset(&none);
    take(SIGTSTP, on_stop_signal, none, previous_stop);
}

void safe_point() {
    if (pending && !started) end_by_signal(static_cast<int>(pending));
}

safe_wait::safe_wait() {
    safe_point();
    waiting = 1;
}

safe_wait::~safe_wait() { waiting = 0; }

void run_steps() {
    static bool running = false;
    if (running) return;
    running = true;
    started = 1;
    for (const auto& s : steps)
        for (std::size_t i = 0; i < s.count; ++i) {
            if (s.list[i].action) s.list[i].action();
            else if (s.list[i].signal_safe) s.list[i].signal_safe();
        }
    // Done: a crash from here on finds the terminal given back already.
    safe_forms_done = 1;
}

bool begun() { return started; }

bool sigpipe_ignored() { return pipe_ours; }

}  // namespace ending
