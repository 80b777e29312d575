// A program that shows what its clock did: the time, a console pause of the given milliseconds
// (with "sleep" a sleep of the units instead), the time again, on one line.
#include <cstdio>
#include <cstdlib>

#include "platform/wait_clock/wait_clock.hpp"
#include "platform/console/console.hpp"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    const unsigned ms = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
    const long long before = wait_clock::now_ms();
    if (argc == 3) wait_clock::sleep_ms(ms);
    else console::delay(ms);
    const long long after = wait_clock::now_ms();
    std::printf("%lld %lld\n", before, after);
    return 0;
}
