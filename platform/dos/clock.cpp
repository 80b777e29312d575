// The DOS date and time, from the host clock or fixed by the setting ORBIT_CLOCK.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/dos/dos.hpp"

namespace dos {

namespace {

struct clock_reading {
    int year, month, day, hour, minute, second, hundredths;
};

int day_of_week(int y, int m, int d) {
    // Sakamoto's rule, 0 = Sunday.
    static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (m < 3) y -= 1;
    return (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
}

// The setting is looked up on every reading (a test may change it) but parsed only when it
// changed; the host clock's broken-down time is worked out once per second.
clock_reading now() {
    if (const char* fixed = std::getenv("ORBIT_CLOCK")) {
        static std::string text;
        static clock_reading parsed{};
        static bool valid = false;
        if (text != fixed) {
            text = fixed;
            clock_reading c{};
            valid = std::sscanf(fixed, "%d-%d-%d %d:%d:%d", &c.year, &c.month, &c.day, &c.hour, &c.minute, &c.second) ==
                    6;
            parsed = c;
            // Told once per text: a clock that silently runs on the host's time would make a
            // run meant to be reproducible differ without a word.
            if (!valid && *fixed)
                std::fprintf(stderr,
                             "ORBIT_CLOCK: \"%s\" is not of the form YYYY-MM-DD hh:mm:ss; the host clock counts\n",
                             fixed);
        }
        if (valid) return parsed;
    }
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    static time_t last_second = -1;
    static std::tm tm{};
    if (ts.tv_sec != last_second) {
        ::localtime_r(&ts.tv_sec, &tm);
        last_second = ts.tv_sec;
    }
    return {tm.tm_year + 1900,
            tm.tm_mon + 1,
            tm.tm_mday,
            tm.tm_hour,
            tm.tm_min,
            tm.tm_sec,
            static_cast<int>(ts.tv_nsec / 10000000)};
}

}  // namespace

date_rec get_date() {
    clock_reading c = now();
    return {static_cast<std::uint16_t>(c.year), static_cast<std::uint8_t>(c.month), static_cast<std::uint8_t>(c.day),
            static_cast<std::uint8_t>(day_of_week(c.year, c.month, c.day))};
}

time_rec get_time() {
    clock_reading c = now();
    return {static_cast<std::uint8_t>(c.hour), static_cast<std::uint8_t>(c.minute), static_cast<std::uint8_t>(c.second),
            static_cast<std::uint8_t>(c.hundredths)};
}

}  // namespace dos
