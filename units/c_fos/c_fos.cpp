// The raw FOSSIL port layer: status, carrier, one byte in, one byte out, on the port the caller names.
#include "units/c_fos/c_fos.hpp"

#include "units/multi/multi.hpp"

namespace c_fos {

namespace {

constexpr std::uint8_t f_transmit = 0x01, f_receive = 0x02, f_status = 0x03, f_transmit_nowait = 0x0B;

// Leaves the driver's answer in the shared regs, where the callers read it until the next call
// overwrites it. A byte to send must be in AL beforehand.
void call(std::uint8_t function, std::int16_t comport) {
    regs.set_ah(function);
    regs.dx = static_cast<std::uint16_t>(comport);
    driver(regs);
}

}  // namespace

void reset() { state = unit_state{}; }

bool is_carriar(std::int16_t comport) {
    call(f_status, comport);
    // Bit 7 of AL is the carrier. It is saved before the multitasker check, so nothing done there
    // can change the result.
    bool carrier = (regs.al() & 0x80) != 0;
    if (multi::multi_ready && !multi::at_work) multi::look_for_multitasker_data();
    return carrier;
}

bool char_avail(std::int16_t comport) {
    is_carriar(comport);
    // Asks for the status afresh, so the answer does not depend on what is_carriar left in regs.
    call(f_status, comport);
    return (regs.ah() & 0x01) != 0;
}

void send(std::int16_t comport, char c) {
    if (!is_carriar(comport)) return;
    // Set only after the carrier check, because the status answer overwrites AL.
    regs.set_al(static_cast<std::uint8_t>(c));
    call(f_transmit, comport);
}

// pos runs from 0 to 7; 8 would cut the mask to 0 and give false. The mask stays behind in bt.
bool get_bit(std::uint8_t pos, std::uint8_t b) {
    bt = static_cast<std::uint8_t>(1u << pos);
    return (b & bt) != 0;
}

// The FOSSIL receive call waits for a byte; a caller that must not block asks char_avail first.
char getc(std::int16_t comport) {
    is_carriar(comport);
    call(f_receive, comport);
    return static_cast<char>(regs.al());
}

line line_status(std::int16_t comport) {
    line l;
    l.carrier = is_carriar(comport);
    l.data = (regs.ah() & 0x01) != 0;
    return l;
}

bool send_nowait(std::int16_t comport, char c) {
    if (!is_carriar(comport)) return false;
    regs.set_al(static_cast<std::uint8_t>(c));
    call(f_transmit_nowait, comport);
    // AX is 1 when the driver took the byte and 0 when its buffer had no room.
    return regs.ax == 1;
}

// Checks the carrier once, then stops at the first byte refused. With room for 3 of 5 bytes it
// returns 3, and the caller goes on from b + 3.
std::size_t send_nowait(std::int16_t comport, const std::uint8_t* b, std::size_t n) {
    if (n == 0 || !is_carriar(comport)) return 0;
    const fossil_driver::call_run run;
    std::size_t taken = 0;
    while (taken < n) {
        regs.set_al(b[taken]);
        call(f_transmit_nowait, comport);
        if (regs.ax != 1) break;
        ++taken;
    }
    return taken;
}

std::size_t take_waiting(std::int16_t comport, std::uint8_t* b, std::size_t n) {
    std::size_t taken = 0;
    // The status the call before left says whether a byte waits.
    bool waits = (regs.ah() & 0x01) != 0;
    const fossil_driver::call_run run;
    while (waits && taken < n) {
        call(f_receive, comport);
        b[taken++] = regs.al();
        // Needed after each byte: the receive call overwrote the status, and receiving from an
        // empty buffer would wait.
        call(f_status, comport);
        waits = (regs.ah() & 0x01) != 0;
    }
    return taken;
}

bool driver_answers(std::int16_t comport) {
    // Uses registers of its own, so a status in the shared regs that take_waiting relies on is
    // kept.
    fossil_driver::regs own{};
    own.set_ah(f_status);
    own.dx = static_cast<std::uint16_t>(comport);
    driver(own);
    // A FOSSIL sets bit 3 of AL in its status answer; the zeroed registers do not have it.
    return (own.al() & 0x08) != 0;
}

}  // namespace c_fos
