// fossilcheck: initialises one FOSSIL port and says so when no driver answers.
#include <cstdint>

#include "platform/console/console.hpp"
#include "platform/fossil/fossil.hpp"
#include "units/my_dos/my_dos.hpp"

int main(int argc, char** argv) {
    // Anything that is not a number as a whole, or nothing at all, is port 0.
    const std::int32_t port = argc > 1 ? my_dos::str2int(argv[1]) : 0;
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
