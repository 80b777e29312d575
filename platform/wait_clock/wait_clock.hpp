// The one clock of the units' waits: every sleep of a unit passes through here, so a test can
// take the clock in hand and let seconds pass in no time, in a fixed order.
//
//   now_ms()        milliseconds on a steady clock (never set back), from some start
//   sleep_ms(ms)    the units' one way to let time pass: `delay`, the n-second key waits, the
//                   pauses of wait-and-retry loops
//   sleep_us(us)    the same for the short pauses of a retry that expects to get past a writer
//                   within microseconds; a held clock adds them up to whole milliseconds
//   pause_ms(ms)    a pause that waits for nothing but time: `delay`, a line's DTR held low, a
//                   modem given time to settle; otherwise as sleep_ms
//
// Held by a test (use_manual), the clock stands still except while something sleeps: sleep_ms
// returns at once with the clock moved on by its length, and advance_ms moves it from the test.
// Actions set with at_ms run when the clock passes their time, in the order of their times (in
// the order they were set for one time), from inside the sleep or advance that passes it; an
// action may sleep, set actions and look at the clock itself. use_real gives the clock back.
// A whole program runs on a held clock when it is started with the setting ORBIT_WAIT_CLOCK=held
// (a test of a program whose waits are pauses only, such as charchart's after each line).
// Started with ORBIT_WAIT_CLOCK=skip-pauses, a program skips its pauses only: pause_ms returns at
// once and the clock jumps on by its length, while every other wait (for a key, a carrier, a
// file) takes real time; a test of a door sees it talk to its caller without its seconds of DTR.
// before_sleep names what runs before every real sleep (a driver whose output waits in a ring
// hands it to the line, so that nothing the program sent waits while it sleeps); one such
// action, set once.
// next_action_ms tells when the first action set is due (nothing when none is), so that a wait
// on descriptors can let a held clock run up to it, look, and go on.
// A unit that waits "until n seconds have passed or something happens" compares now_ms() with
// where it started; held by a test, the time of day is no measure of a wait.
//
// Single-threaded, like the units: a held clock is meant for the thread that runs the program's
// units. Link `orbit_wait_clock`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace wait_clock {

std::int64_t now_ms();
void sleep_ms(unsigned ms);
void sleep_us(unsigned us);
void pause_ms(unsigned ms);

void use_manual(std::int64_t start_ms = 0);
void use_real();
bool is_manual();
void advance_ms(std::int64_t ms);
void at_ms(std::int64_t when_ms, std::function<void()> action);
std::optional<std::int64_t> next_action_ms();
void before_sleep(void (*action)());

}  // namespace wait_clock
