// The program's end: the one owner of the ending signals and of what runs at exit.
//
// Units register what must be done when the program ends, each action in one of three steps.
// However the program ends, the steps run once, in this order:
//   1. exit_procedures   the units' exit procedures (the FOSSIL layer's chain: hang up, ...)
//   2. line              the FOSSIL driver's lines given back (a raw standard input, pty links)
//   3. terminal          the local terminal given back (colours, line wrap, raw mode)
// Within a step, actions run in the order they were registered.
//
//   way out                          what runs
//   return from main, exit()         steps 1-3
//   an uncaught exception            steps 1-3, then the terminate handler there was before
//   SIGINT, SIGTERM, SIGHUP, SIGQUIT steps 1-3 at a safe moment (below); then the program ends
//                                    as the signal would have ended it, through the handler
//                                    it had before
//   SIGABRT, SIGSEGV, SIGBUS, SIGFPE the signal-safe forms of the steps' actions only; then the
//                                    crash takes its course
//   SIGTSTP (with stop hooks)        the terminal given back, the stop, the terminal taken again
//
// A safe moment: steps 1 and 2 talk to the driver and the console, which is not safe inside a
// signal handler that interrupted, say, malloc. So while any action of step 1 or 2 is
// registered, an ending signal is served at once if the program waits in a safe_wait, else at
// its next safe_point, and at the latest two seconds later from SIGALRM (which this unit then
// takes). With none registered, the signal-safe forms run in the handler and the program ends
// at once. Once the end has begun, further ending signals are ignored. A signal the program was
// started to ignore stays ignored. SIGPIPE is ignored unless the program has its own handler,
// so that writing to a peer that has gone does not end the program.
//
// The handlers are installed with the first registration (or install()).
#pragma once

namespace ending {

enum class step { exit_procedures = 0, line = 1, terminal = 2 };

// `action` runs at an ordinary end; `signal_safe` (async-signal-safe calls only) runs where the
// end cannot wait: a crash, or an ending signal while nothing is to wait for. Either may be
// null; registering the same pair twice registers it once.
void at_end(step s, void (*action)(), void (*signal_safe)() = nullptr);

// SIGTSTP: before_stop gives the terminal back, after_continue takes it again (both
// async-signal-safe). Without hooks the stop is the system's own.
void on_stop(void (*before_stop)(), void (*after_continue)());

void install();

// A place in the program where the end may run: a kept ending signal is served here.
void safe_point();
// While one of these lives, the program waits (sleeps) at a safe place: an ending signal is
// served at once. It serves a kept signal on the way in.
class safe_wait {
public:
    safe_wait();
    ~safe_wait();
    safe_wait(const safe_wait&) = delete;
    safe_wait& operator=(const safe_wait&) = delete;
};

// Runs the steps now, as the end does (a program's own halt); later calls do nothing.
void run_steps();
// The end has begun.
bool begun();
// SIGPIPE is ignored because of this unit (the program had left it at its default), so an
// output whose reader has gone may end the program as SIGPIPE would have.
bool sigpipe_ignored();

}  // namespace ending
