// fossilcheck: initialises one FOSSIL port and says so when no driver answers.
#include <charconv>
#include <cstdint>
#include <cstring>

#include "platform/cli/cli.hpp"
#include "platform/console/console.hpp"
#include "platform/fossil/fossil_driver.hpp"

namespace {

// The port as a decimal number, as a whole; nothing else is a port.
bool port_number(const char* text, std::int32_t& port) {
    const char* end = text + std::strlen(text);
    if (*text == '+') ++text;
    auto [rest, ec] = std::from_chars(text, end, port);
    return ec == std::errc() && rest == end && text != end;
}

}  // namespace

int main(int argc, char** argv) {
    if (cli::answer_standard_options(argc, argv,
                                     {"fossilcheck", "fossilcheck PORT",
                                      "Initialisiert den COM-Port PORT (1 ist COM1) über den FOSSIL-Treiber und "
                                      "meldet, wenn kein Treiber antwortet (Exit-Code 1)."}))
        return 0;
    std::int32_t port = 0;
    if (argc < 2 || !port_number(argv[1], port)) {
        // A missing or mistyped port is the caller's slip, not a missing driver.
        console::writeln("Aufruf: fossilcheck PORT   (1 ist COM1)");
        return 2;
    }
    fossil_driver::regs r{};  // BX stays 0: no break-key flag is asked for
    r.set_ah(0x04);
    r.dx = static_cast<std::uint16_t>(port - 1);
    fossil_driver::int14(r);
    if (r.ax != fossil_driver::signature) {
        console::writeln("Kein Fossil-Treiber installiert !");
        // A check that fails must be visible to the script that ran it.
        return 1;
    }
    // The port stays initialised for whoever comes next.
    return 0;
}
