// Inside the FOSSIL driver stand-in: one port's state and the backend that carries its line.
//
// The driver (driver.cpp) does everything that is the same for every line: the register calls,
// the input queue, telnet, the status bits. What differs between the kinds of line lives behind
// `backend`, one file per kind (backend_*.cpp); a new kind of line is one more such file and one
// more row in make_backend.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/fossil/fossil_driver.hpp"
#include "platform/fossil/settings.hpp"
#include "platform/fossil/telnet.hpp"

struct addrinfo;
struct pollfd;

namespace fossil_driver::detail {

class backend;

// A driver's ring buffer: a fixed number of bytes, taken in the order they came; nothing grows.
class byte_ring {
public:
    explicit byte_ring(std::size_t capacity) : buf_(capacity) {}
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t room() const { return buf_.size() - size_; }
    std::size_t capacity() const { return buf_.size(); }
    std::uint8_t front() const { return buf_[head_]; }
    void pop_front() { drop(1); }
    // False, taking nothing, when the ring is full.
    bool push_back(std::uint8_t c) {
        if (size_ == buf_.size()) return false;
        buf_[wrap(head_ + size_)] = c;
        ++size_;
        return true;
    }
    // As many of b as there is room for; the count taken.
    std::size_t push_back(const std::uint8_t* b, std::size_t n) {
        n = std::min(n, room());
        std::size_t at = wrap(head_ + size_);
        const std::size_t first = std::min(n, buf_.size() - at);
        std::copy(b, b + first, buf_.data() + at);
        std::copy(b + first, b + n, buf_.data());
        size_ += n;
        return n;
    }
    void clear() { head_ = size_ = 0; }
    // The bytes from the front that lie in one piece, for a write.
    const std::uint8_t* front_block(std::size_t& len) const {
        len = std::min(size_, buf_.size() - head_);
        return buf_.data() + head_;
    }
    void drop(std::size_t n) {
        if (n >= size_) {
            clear();
            return;
        }
        head_ = wrap(head_ + n);
        size_ -= n;
    }

private:
    // A place past the end counted from the start again; never more than once round, so no
    // division on the per-byte path.
    std::size_t wrap(std::size_t at) const { return at >= buf_.size() ? at - buf_.size() : at; }
    std::vector<std::uint8_t> buf_;
    std::size_t head_ = 0, size_ = 0;
};

// The rings' sizes. A full receive ring is no longer read from the line, so the line holds the
// caller back (a socket's window, a terminal's buffer); a full transmit ring makes the sender
// wait for the line, as 01h waits for room.
constexpr std::size_t receive_ring_size = 16 * 1024;
constexpr std::size_t transmit_ring_size = 16 * 1024;

struct port_state {
    int number = -1;  // the port, 0 = COM1
    setting cfg;
    std::unique_ptr<backend> line_kind;
    bool carrier_gates_output = false;  // the backend's sends_only_with_carrier, asked once at the opening
    bool open = false;                  // the backend is set up
    int line = -1;                      // the descriptor the caller's bytes come and go on
    int out = -1;                       // where they go, when that is another one (stdio)
    bool dtr = true;
    bool ended = false;                    // the connection has ended for good (until it is made again)
    byte_ring input{receive_ring_size};    // what the door has still to take, as the door sees it
    byte_ring output{transmit_ring_size};  // what goes on the line next, as the line carries it
    std::int64_t output_since_us = 0;      // when the oldest byte in `output` was queued
    std::uint64_t dropped = 0;             // answers of ours that found the transmit ring full
    std::int64_t last_look_us = 0;         // when the line was last looked at, and what was seen
    short last_seen = 0;
    bool taken_since_look = false;    // the program has taken a byte of the ring since that look
    unsigned answers_since_look = 0;  // status answers given from that look
    int socket_fd = -1;               // the descriptor last asked whether it is a socket, and its answer
    bool socket_answer = false;
    bool line_may_hold = false;  // written to since the line's own queue was seen empty
    telnet::state tn;
    bool have_line_byte = false;
    std::uint8_t line_byte = 0;
    std::uint8_t flow = 0;
    // utf8: the caller's bytes of a character not yet complete, and the state of the door's
    // output (inside an escape sequence or not).
    std::string utf8_pending;
    std::uint8_t esc_state = 0;
    std::string error;
    bool reported = false;
    bool loss_unseen = false;  // a connection was lost and the program has not been told yet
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

// What the program set with serve_lines_as.
line_use lines_used();
// Said on standard error as "ORBIT_COM<n>: text".
void tell(const port_state& p, const std::string& text);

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
// The same for the port's line, asked once per descriptor the port uses.
bool line_is_socket(port_state& p, int fd);
// Writes all of buf to the line unless the connection fails; waits for room without spinning.
bool write_all(port_state& p, const std::uint8_t* buf, std::size_t len);
// A new connection: telnet starts afresh, and a telnet port makes its offer. What an earlier
// connection left in the rings is not this caller's.
void telnet_greeting(port_state& p);
// A new TCP connection: no delay for small writes, keepalive to notice a dead peer.
void tune_connection(int fd);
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
