// Inside the FOSSIL driver stand-in: one port's state and the backend that carries its line.
//
// The driver (driver.cpp) does everything that is the same for every line: the register calls,
// the input queue, telnet, the status bits. What differs between the kinds of line lives behind
// `backend`, one file per kind (backend_*.cpp); a new kind of line is one more such file and one
// more row in make_backend.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/fossil/internal.hpp"

struct addrinfo;
struct pollfd;

namespace fossil_driver::detail {

class backend;

enum class tn_state { data, iac, option, sub, sub_iac };

struct port_state {
    setting cfg;
    std::unique_ptr<backend> line_kind;
    bool open = false;      // the backend is set up
    int line = -1;          // the descriptor the caller's bytes come and go on
    int out = -1;           // where they go, when that is another one (stdio)
    bool dtr = true;
    bool ended = false;     // the connection has ended for good (until it is made again)
    std::deque<std::uint8_t> input;  // what the door has still to take, as the door sees it
    tn_state tn = tn_state::data;
    std::uint8_t tn_cmd = 0;
    bool after_cr = false;
    bool have_line_byte = false;
    std::uint8_t line_byte = 0;
    std::uint8_t flow = 0;
    // utf8: the caller's bytes of a character not yet complete, and the state of the door's
    // output (inside an escape sequence or not).
    std::string utf8_pending;
    std::uint8_t esc_state = 0;
    std::string error;
    bool reported = false;
};

// One kind of line. Every call gets the port it serves; a backend keeps only what is its own
// (a listening socket, a link, saved terminal settings).
class backend {
public:
    virtual ~backend() = default;

    // open: sets the line up at the first call for the port; false with p.error set when it
    // cannot be used.
    virtual bool open(port_state& p) = 0;
    // Release (05h): the line is given up; the port may be opened again later.
    virtual void close(port_state& p);
    // Called before each look at the line: a listening line takes a waiting caller here.
    virtual void take_callers(port_state&) {}

    // read: the line's input has ended (read gave 0 or failed). Returns the poll flags the
    // carrier test is to see.
    virtual short input_ended(port_state& p, short seen);
    // carrier, after the line was read; `seen` holds its poll flags.
    virtual bool carrier(port_state& p, short seen);
    // write: whether a byte goes out only while a caller is there (else with or without one,
    // as a UART sends to its modem).
    virtual bool sends_only_with_carrier() const { return false; }
    // A write that failed: the connection is lost, or the line only holds the byte back.
    virtual void send_failed(port_state& p) { lost(p); }
    // While output waits for room: whether the line is gone meanwhile.
    virtual bool gone_while_held(port_state&) { return false; }

    // hang-up (DTR lowered), and DTR raised again.
    virtual void hang_up(port_state& p) = 0;
    virtual void raise_dtr(port_state&) {}

    // The connection has ended by itself.
    virtual void lost(port_state& p) { p.ended = true; }

    // Line settings, flushing and purging; nothing where the line has no such thing.
    virtual void apply_line_settings(port_state&) {}
    virtual bool output_waiting(port_state&) { return false; }
    virtual void drain(port_state& p);
    virtual void purge_input(port_state&) {}
    virtual void purge_output(port_state&) {}
    // How long a wait for input may sleep before the carrier is looked at again; -1 until the
    // line itself wakes the wait.
    virtual int wait_step_ms(port_state&) { return -1; }
    // A wait on several ports at once (wait_for_input), with the carrier as it stands: adds the
    // descriptors whose readiness means a byte from the line or a change of the carrier, and
    // returns how long the wait may sleep before the line is looked at again, for what no
    // descriptor tells (-1: the descriptors tell everything). Ordinarily the line is polled
    // while a caller is there; without one, a line that reports a hang-up for as long as nobody
    // is there would wake the wait at once, so it is looked at now and then instead.
    virtual int wait_on(port_state& p, bool carrier, std::vector<pollfd>& fds);
};

std::unique_ptr<backend> make_serial();
std::unique_ptr<backend> make_pty();
std::unique_ptr<backend> make_tcp_listen();
std::unique_ptr<backend> make_tcp_connect();
std::unique_ptr<backend> make_stdio();
std::unique_ptr<backend> make_fd();
std::unique_ptr<backend> make_backend(kind k);

// Shared by the backends (line.cpp).
void close_fd(int& fd);
bool is_socket(int fd);
// Writes all of buf to the line unless the connection fails; waits for room without spinning.
bool write_all(port_state& p, const std::uint8_t* buf, std::size_t len);
// A new connection: telnet starts afresh, and a telnet port makes its offer.
void telnet_greeting(port_state& p);
void set_no_delay(int fd);
// The setting's HOST:PORT resolved for a stream socket (passive: to listen on); nothing, with
// p.error set, when it does not resolve. The caller frees the list with freeaddrinfo.
::addrinfo* resolve(port_state& p, bool passive);

// What the end of the program gives back even from a signal handler (line.cpp): a terminal
// line left raw, a link to a pseudo-terminal that goes with the process. Kept in a fixed table
// that the handler only reads.
void keep_raw(int fd, const void* saved_termios);
void drop_raw(int fd);
void keep_link(const std::string& path);
void drop_link(const std::string& path);
void give_back_lines();  // async-signal-safe

// The `utf8` word (utf8_line.cpp): one byte of the door's as it goes on the line, appended to
// out; one byte from the line (after telnet) into the door's input.
void utf8_to_line(port_state& p, std::uint8_t c, std::string& out);
void utf8_from_line(port_state& p, std::uint8_t c);
// One byte from the line as the driver takes it (telnet, then utf8, into the door's input), for
// the fuzz target that drives the line discipline without a line.
void feed_line_byte(port_state& p, std::uint8_t c);

// A line whose modem-status lines cannot be waited on is looked at this often while a call waits.
constexpr int modem_poll_ms = 200;

}  // namespace fossil_driver::detail
