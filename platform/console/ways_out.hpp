// The console's ways out: the terminal given back on every end of the program, and the stop.
//
// Everything a signal handler touches lives in ways_out.cpp. The handlers are the program's
// ending's (platform/ending), which runs the console's step last, after the units' exit
// procedures and the lines: the terminal given back (colours, line wrap, the keyboard's modes),
// with async-signal-safe calls only where it runs from a handler; SIGTSTP stops the program
// and takes raw mode back on SIGCONT. SIGPIPE is ignored unless the program handles it, so a
// line to a peer that has gone does not end the program; the console's own output losing its
// reader ends it through output_lost().
#pragma once

namespace console::ways_out {

// Gives the program's ending the terminal's step (flush, then restore) and the stop, at start-up.
void install();

// The terminal on which colours and line wrap are set back at the end; -1 for none.
void give_back_on(int fd);

// Raw mode on the keyboard (keys one at a time, no echo, Enter as CR, Ctrl-C still a signal);
// not for a program in the background. Given back by every way out.
void enter_raw(int fd);
bool raw_active();
// The keyboard's modes as they were found, for a line read in the terminal's own line mode;
// enter_raw takes raw mode back.
void leave_raw();

// A picture switched the terminal's line wrap off: it is switched on again at the end.
void note_wrap_switched();

// Whether the program was stopped and continued since the last look: the terminal may have
// forgotten the colours and where the cursor stood.
bool take_terminal_reset();

// Gives the terminal back now (async-signal-safe); the way out of every path.
void restore_now();

// The console's own output has lost its reader: ends the program as SIGPIPE would have, with
// the terminal given back, unless the program handles or ignores SIGPIPE itself.
void output_lost();

}  // namespace console::ways_out
