// The FOSSIL terminal layer: a door's caller on the serial line, mirrored on the local screen.
//
// Every character, colour change and cursor move goes to the local console and, as ANSI escape
// sequences, to the caller through the FOSSIL driver (one driver call per byte, each behind a
// status call). The unit works on one port at a time, `comport`, 0-based.
//
//   operation          on the line
//   setfarbe(f, b)     ESC "[" intensity ";3" fg-digit ";4" bg-digit "m", only the parts that
//                      changed; nothing when both are in force. PC colours to ANSI digits:
//                        fg 0 -> 0;30  4 -> 0;31  7 -> 0;37  10 -> 1;32  14 -> 1;33  1 -> 1;34
//                           5 -> 1;35  3 -> 1;36  15 -> 1;37  others: 1;3<48+f>
//                        bg 0 -> 40  4 -> 41  10 -> 42  14 -> 43  1 -> 44  5 -> 45  3 -> 46
//                           15 -> 47  7 -> 40  others: 4<48+b>
//   locate(x, y)       ESC "[" yy ";" xx "H", two digits each (locate(1, 5) is ESC "[05;01H")
//   set_window(t, b)   ESC "[" tt ";" bb "r" (the scrolling region); locally rows t..b, 80 wide
//   cls                setfarbe(14, 0), then ESC "[2J"; locally the text window is cleared
//   send, sendb        only with a carrier; send_raw (send_str, send_init, send_finish) always
//
// The node bridge variant (use_variant(variant::node_bridge)) differs on the wire in two places:
// foreground 7 goes out as ESC "[1;30m", and locate sends three digits each (ESC "[005;001H").
// It never calls init_fossil, so its port stays COM1 and its colours start at 0.
//
// Lifecycle: init_fossil(port) checks the driver (none: "Kein Fossil-Treiber installiert !", the
// program's own exit procedures, and exit code 255, before any DTR change), raises DTR twice a
// second apart, sets 38400 baud, no parity, 8 data bits, stop code 1, no flow control, purges both
// ways, sends "ats0=1" CR to the modem, and installs fossil_exit as the exit procedure, chaining
// the one in force. The chain runs however the program ends: return from main, exit(), SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, or an uncaught exception. An ending signal is served at once while the
// program sleeps in this unit (waiting for a key, wait_sec, wait_key), else at its next driver
// call, and at the latest two seconds later from SIGALRM. The chain is the first step of the
// program's end (platform/ending), before the driver's lines and the local terminal are given
// back. All waits pass on the units' clock (platform/wait_clock), which a test can hold.
// fossil_exit hangs up (only after a caller was online), lowers DTR, purges, sends "ats0=0" CR
// and releases the port.
//
// Carrier loss: when `was_carriar` is true and the carrier has gone, every carrier test jumps to
// `yeah_lets_start` with 1 (my_dos::jump); a program sets `was_carriar` once its caller is online,
// inside my_dos::set_jump(yeah_lets_start, ...).
//
// The node message board: the carrier test also serves the board's pop-up. The board unit
// connects it by setting the three hooks below; with any of them unset nothing is called.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fossil/fossil_driver.hpp"
#include "units/my_dos/my_dos.hpp"

namespace fossil {

// ANSI colour digits.
constexpr std::uint8_t a_schwarz = 0, a_rot = 1, a_gruen = 2, a_gelb = 3, a_blau = 4, a_magenta = 5, a_cyan = 6,
                       a_weiss = 7;
// Parity codes as set_params reads them.
constexpr std::uint8_t n = 1, o = 2, e = 3;
// Flow-control bits of driver function 0Fh.
constexpr std::uint8_t none = 0, xon_t = 1, cts = 2, xon_r = 8;

enum class variant { door, node_bridge };

// Unit state, in one place; reset() puts it back as the program starts. The names below are
// the unit's own and stand for the fields.
struct unit_state {
    variant active = variant::door;
    std::int16_t comport = 0;
    std::int32_t baud = 0;
    fossil_driver::regs regs{};
    std::uint8_t bt = 0;
    std::uint8_t old_for = 0, old_back = 0;
    void (*old_exitproc)() = nullptr;
    my_dos::jmpbuf yeah_lets_start{};
    std::string init_string = "ats0=1\r";
    std::string finish_string = "ats0=0\r";
    bool was_carriar = false;
    // The program's exit procedure. At program end it is taken out and run, again and again, as
    // long as one is in place; a procedure that chains puts the one it replaced back first.
    void (*exitproc)() = nullptr;
    // The node message board's pop-up: when `*board_ready` is true and `*board_at_work` is
    // false, every carrier test calls `board_check` (the board's look for a message to this
    // line, which itself writes through this unit while it holds at_work).
    const bool* board_ready = nullptr;    // the board's multi_ready
    const bool* board_at_work = nullptr;  // the board's at_work
    void (*board_check)() = nullptr;      // the board's look_for_multitasker_data
    // With hold_back, what the line has no room for waits here instead of the program: see
    // hold_back_output.
    bool hold_back = false;
    std::string held;
};
inline unit_state state{};
void reset();

inline variant& active = state.active;
inline std::int16_t& comport = state.comport;
inline std::int32_t& baud = state.baud;
inline fossil_driver::regs& regs = state.regs;
inline std::uint8_t& bt = state.bt;
inline std::uint8_t& old_for = state.old_for;
inline std::uint8_t& old_back = state.old_back;
inline void (*&old_exitproc)() = state.old_exitproc;
inline my_dos::jmpbuf& yeah_lets_start = state.yeah_lets_start;
inline std::string& init_string = state.init_string;
inline std::string& finish_string = state.finish_string;
inline bool& was_carriar = state.was_carriar;
inline void (*&exitproc)() = state.exitproc;
inline const bool*& board_ready = state.board_ready;
inline const bool*& board_at_work = state.board_at_work;
inline void (*&board_check)() = state.board_check;

// DTR states for set_dtr.
constexpr std::uint8_t on = 1;
constexpr std::uint8_t off = 0;

// A program that must go on serving while its caller takes nothing (a chat whose caller is busy
// pasting) turns this on: send and sendb then never wait for room on the line. What the driver's
// transmit ring cannot take is kept here, in order, and goes out through pass_held as the line
// takes bytes again; the bytes on the line are the same, only later. Beyond held_limit the
// unit waits for the line as before, so memory stays bounded.
constexpr std::size_t held_limit = 4 * 1024 * 1024;
void hold_back_output(bool on);
// Hands what is held to the line as far as it takes it now; true when nothing is held. A caller
// who is gone takes nothing: what was held for them is dropped.
bool pass_held();
bool output_held();
// The same for the end of a program: at most ms long, and what is left then is dropped.
void pass_held_within(unsigned ms);

// Runs the exit procedures now (the end of the program does it by itself).
void run_exit_procedures();

void use_variant(variant v);

// Driver calls.
void set_params(std::int32_t rate, std::uint8_t parity, std::uint8_t data_bits, std::uint8_t stop);
void send_raw(char ch);
void send(char ch);
void sendb(std::uint8_t b);
char getc();
bool is_carriar();
bool char_avail();
// One status call for a program that reads the line as fast as it can: whether a byte waits
// and the caller is there (the carrier test runs on the same status word, as in is_carriar).
bool char_ready();
// The waiting byte, without the carrier test of getc: only right after char_ready said yes.
char take_char();
bool check_driver(std::uint16_t port);   // 1-based; true when the driver answers 1954h
void deinit_driver(std::uint16_t port);  // 1-based
void set_dtr(std::uint8_t state);
void flush_out();
void purge_out();
void purge_in();
void set_flow(std::uint8_t mask);

// Other operations.
void set_port(std::uint16_t port);  // 1-based
bool get_bit(std::uint8_t pos, std::uint8_t b);
void set_bit(std::uint8_t pos, std::uint8_t& b);
void send_str(std::string_view s);
void send_init();
void send_finish();
void hang_up();
void setfarbe(std::uint8_t f, std::uint8_t b);
void locate(std::uint8_t x, std::uint8_t y);
void writechar(char ch);
void writecharxy(std::uint8_t x, std::uint8_t y, char ch);
void writestrxy(std::uint8_t x, std::uint8_t y, std::string_view s, std::uint8_t f, std::uint8_t b);
void cls();
void set_window(std::uint8_t top, std::uint8_t bottom);
bool key_avail();
char get_key();
void wait_sec(std::uint16_t n);
void wait_key(std::uint16_t n);

void init_fossil(std::uint8_t port);  // 1-based COM port
void fossil_exit();

}  // namespace fossil
