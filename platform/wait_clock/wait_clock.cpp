// The units' clock: the steady clock and nanosleep, or a clock a test holds in hand.
#include "platform/wait_clock/wait_clock.hpp"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

namespace wait_clock {

namespace {

bool manual = false;
bool skip_pauses = false;
std::int64_t skipped = 0;  // the pauses skipped so far, by which the real clock is ahead
std::int64_t manual_now = 0;
unsigned manual_us = 0;  // microseconds slept on a held clock that do not make a millisecond yet
// Due actions by time; a multimap keeps those of one time in the order they were set.
std::multimap<std::int64_t, std::function<void()>> actions;
void (*sleep_hook)() = nullptr;

void move_to(std::int64_t target) {
    // Each action sees the clock at its own time; what it sets before the target runs too.
    for (;;) {
        auto next = actions.begin();
        if (next == actions.end() || next->first > target) break;
        if (next->first > manual_now) manual_now = next->first;
        std::function<void()> action = std::move(next->second);
        actions.erase(next);
        action();
        if (manual_now > target) target = manual_now;  // the action slept past the target
    }
    if (target > manual_now) manual_now = target;
}

// A program started with ORBIT_WAIT_CLOCK=held runs on a held clock from its first look at the
// clock on, so that a test of the whole program sees its pauses pass in no time. Looked at once;
// a test that takes the clock in hand itself has the last word.
void take_setting() {
    static const bool looked = [] {
        const char* setting = std::getenv("ORBIT_WAIT_CLOCK");
        if (setting && std::strcmp(setting, "held") == 0) manual = true;
        if (setting && std::strcmp(setting, "skip-pauses") == 0) skip_pauses = true;
        return true;
    }();
    (void)looked;
}

}  // namespace

std::int64_t now_ms() {
    take_setting();
    if (manual) return manual_now;
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + skipped;
}

void sleep_ms(unsigned ms) {
    take_setting();
    if (manual) {
        move_to(manual_now + ms);
        return;
    }
    if (sleep_hook) sleep_hook();
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

void sleep_us(unsigned us) {
    take_setting();
    if (manual) {
        manual_us += us % 1000;
        move_to(manual_now + us / 1000 + manual_us / 1000);
        manual_us %= 1000;
        return;
    }
    if (sleep_hook) sleep_hook();
    timespec t{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

void pause_ms(unsigned ms) {
    take_setting();
    if (skip_pauses && !manual) {
        skipped += ms;
        return;
    }
    sleep_ms(ms);
}

void use_manual(std::int64_t start_ms) {
    take_setting();
    manual = true;
    manual_now = start_ms;
    manual_us = 0;
    actions.clear();
}

void use_real() {
    take_setting();
    manual = false;
    actions.clear();
}

bool is_manual() {
    take_setting();
    return manual;
}

void advance_ms(std::int64_t ms) {
    take_setting();
    if (manual && ms > 0) move_to(manual_now + ms);
}

void at_ms(std::int64_t when_ms, std::function<void()> action) { actions.emplace(when_ms, std::move(action)); }

void before_sleep(void (*action)()) { sleep_hook = action; }

std::optional<std::int64_t> next_action_ms() {
    if (actions.empty()) return std::nullopt;
    return actions.begin()->first;
}

}  // namespace wait_clock
