// The raw FOSSIL port layer: byte-level access to any number of ports, for the node bridge.
//
// Unlike the terminal layer, every operation names its port (FOSSIL numbering, 0 = COM1, passed
// in DX unchanged), moves raw bytes, and knows no colours, cursor or keyboard. The layer never
// initialises or releases a port and sets no line parameters: the ports must be ready when the
// program starts.
//
//   operation        driver calls, in order
//   is_carriar(p)    03h on p; true when AL bit 7 (carrier detect) is set; then the board's
//                    pop-up (multi::look_for_multitasker_data) while multi_ready and not at_work
//   char_avail(p)    is_carriar(p), result ignored; 03h again; true when AH bit 0 (data ready)
//   send(p, c)       is_carriar(p); only with a carrier 01h with AL = c
//   getc(p)          is_carriar(p), result ignored; 02h (waits in the driver); the byte is AL
//   get_bit(pos, b)  none: bt := 1 << pos; true when b AND bt is not 0
//
// Beside them, for a program that serves many ports and must not be held by one:
//   line_status(p)   is_carriar(p): the carrier and, from the same call, AH bit 0 (data ready)
//   send_nowait(p,c) is_carriar(p); only with a carrier 0Bh with AL = c; true when the driver
//                    took the byte (AX 1), false when it has no room for it now
//   send_nowait(p,b,n)  is_carriar(p); only with a carrier 0Bh with AL = each byte of b in turn,
//                    until the driver takes one not (AX 0); the count taken. A block a line
//                    carries at once costs one carrier look, not one per byte
//   take_waiting(p,b,n) after a call on p that said a byte waits (AH bit 0 of its status, as
//                    line_status leaves it): 02h, then 03h, as long as AH bit 0 says another
//                    waits and b has room; the count taken. Waits never: 02h is called only
//                    for a byte the driver holds
//
// Each call sets AH, DX and (for sending) AL of `regs` and leaves the other registers as the
// previous call left them. The layer is not re-entrant; the pop-up it may call uses the
// terminal layer's registers, not these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/fossil/fossil_driver.hpp"

namespace c_fos {

// The same names and values as in the terminal layer; no operation here uses them.
constexpr std::uint8_t a_schwarz = 0, a_rot = 1, a_gruen = 2, a_gelb = 3, a_blau = 4, a_magenta = 5, a_cyan = 6,
                       a_weiss = 7;
constexpr std::uint8_t n = 1, o = 2, e = 3;
constexpr std::uint8_t none = 0, xon_t = 1, cts = 2, xon_r = 8;

// The unit's state, in one place: the register block of the last call, the mask of get_bit,
// and the driver entry every call goes through (INT 14h of the FOSSIL stand-in; tests put a
// recorder in front of it to see the calls).
struct unit_state {
    fossil_driver::regs regs{};
    std::uint8_t bt = 0;
    void (*driver)(fossil_driver::regs&) = fossil_driver::int14;
};
inline unit_state state{};

// The state under the names the layer has always used.
inline fossil_driver::regs& regs = state.regs;
inline std::uint8_t& bt = state.bt;
inline void (*&driver)(fossil_driver::regs&) = state.driver;

// Back to the state at the program's start: registers zero, no mask, the stand-in's INT 14h.
void reset();

bool is_carriar(std::int16_t comport);
bool char_avail(std::int16_t comport);
void send(std::int16_t comport, char c);
bool get_bit(std::uint8_t pos, std::uint8_t b);
char getc(std::int16_t comport);

struct line {
    bool carrier = false;
    bool data = false;
};
line line_status(std::int16_t comport);
bool send_nowait(std::int16_t comport, char c);
std::size_t send_nowait(std::int16_t comport, const std::uint8_t* b, std::size_t n);
std::size_t take_waiting(std::int16_t comport, std::uint8_t* b, std::size_t n);

// Whether a driver answers for the port at all: a status call (03h) in a register block of its
// own, whose AL bit 3 an installed driver always sets. Leaves `regs` alone.
bool driver_answers(std::int16_t comport);

}  // namespace c_fos
