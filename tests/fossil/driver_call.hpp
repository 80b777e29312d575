// One driver call as a test makes it: the register block in, the register block out.
#pragma once

#include <cstdint>

#include "platform/fossil/fossil_driver.hpp"

namespace fossil_test {

// Function fn (with AL) on FOSSIL port `port` (0 is COM1).
inline fossil_driver::regs call(int port, std::uint8_t fn, std::uint8_t al = 0) {
    fossil_driver::regs r{};
    r.set_ah(fn);
    r.set_al(al);
    r.dx = static_cast<std::uint16_t>(port);
    fossil_driver::int14(r);
    return r;
}

inline bool carrier(int port) { return call(port, 0x03).al() & 0x80; }

}  // namespace fossil_test
