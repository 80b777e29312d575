// Inside the FOSSIL driver stand-in: telnet on a line that speaks it, in one place.
//
// What the driver does with telnet: it offers to echo and to suppress go-ahead when a connection
// begins (the caller's client then sends each key as typed and leaves the echo to the door),
// strips commands and subnegotiations from the input, answers option requests, and doubles byte
// FFh on output. Everything but our two offers is declined, and a refusal is never answered, so
// two ends cannot talk each other into a loop. A client ends a line with CR NUL; the NUL is not
// a key.
#pragma once

#include <cstdint>
#include <string>

namespace fossil_driver::telnet {

constexpr std::uint8_t iac = 255, dont = 254, do_ = 253, wont = 252, will = 251, sb = 250, se = 240;
constexpr std::uint8_t opt_echo = 1, opt_sga = 3;

// Where the filter stands in the caller's byte stream; a new connection starts afresh.
struct state {
    enum class phase : std::uint8_t { data, iac, option, sub, sub_iac };
    phase at = phase::data;
    std::uint8_t cmd = 0;  // WILL/WONT/DO/DONT waiting for its option byte
    bool after_cr = false;

    void reset() { *this = state{}; }
};

// What the door is to see of one byte from the line: the byte, or -1 when telnet takes it. An
// answer to send back, if any, is appended to `reply`.
int take(state& s, std::uint8_t c, std::string& reply);

// The offer a connection begins with.
const std::string& greeting();

// One byte of the door's as it goes on the line: FFh doubled.
inline void escape(std::uint8_t c, std::string& out) {
    out += static_cast<char>(c);
    if (c == iac) out += static_cast<char>(iac);
}

}  // namespace fossil_driver::telnet
