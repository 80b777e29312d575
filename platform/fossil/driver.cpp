// The FOSSIL driver stand-in: INT 14h on serial lines, pseudo-terminals, sockets and stdio.
//
// What is the same for every line lives here; what differs lives in the port's backend.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/wait_clock/wait_clock.hpp"
#include "platform/console/console.hpp"
#include "platform/ending/ending.hpp"
#include "platform/fossil/fossil_driver.hpp"
#include "platform/fossil/port.hpp"

namespace fossil_driver {

namespace {

using detail::kind;
using detail::port_state;

// The driver's state is shared with the thread that empties the transmit rings (below), so every
// entry holds this lock. It is recursive: an ending signal served inside a driver call (the
// ending unit's late path) calls the driver again on the same thread. Lock and state are never
// destroyed, so that an exit while the thread runs finds them whole.
//
// A program calls the driver once per byte and per status, and almost never meets the other
// holder, so the lock is built for that: one exchange to take it, a plain store to give it back.
// A caller that finds it held spins a little and then sleeps in growing steps; it is held for a
// call's work or a write to a line, never across a wait for input.
class driver_mutex {
public:
    void lock() {
        if (owner_.load(std::memory_order_relaxed) == self()) {
            ++depth_;
            return;
        }
        long pause_ns = 20 * 1000;
        for (unsigned tries = 0; taken_.exchange(true, std::memory_order_acquire); ++tries) {
            if (tries < 64) continue;
            // A holder that waits for a stalled line to take its output may hold it for long:
            // the pauses grow to a millisecond, so waiting costs next to nothing.
            timespec t{0, pause_ns};
            nanosleep(&t, nullptr);
            pause_ns = std::min(pause_ns * 2, 1000L * 1000);
        }
        owner_.store(self(), std::memory_order_relaxed);
        depth_ = 1;
    }
    void unlock() {
        if (--depth_ > 0) return;
        owner_.store(nullptr, std::memory_order_relaxed);
        taken_.store(false, std::memory_order_release);
    }

private:
    static const void* self() {
        static thread_local const char tag = 0;
        return &tag;
    }
    std::atomic<bool> taken_{false};
    std::atomic<const void*> owner_{nullptr};
    unsigned depth_ = 0;
};

driver_mutex& the_driver_lock = *new driver_mutex;
driver_mutex& driver_lock() { return the_driver_lock; }
std::condition_variable_any& output_queued() {
    static auto* c = new std::condition_variable_any;
    return *c;
}
std::map<int, port_state>& ports = *new std::map<int, port_state>;

// Output waits in a ring at most this long before it goes on the line, however busy the program.
constexpr std::int64_t flush_after_us = 1000;

std::int64_t now_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// What the line takes now of buf without waiting: the count, or -1 when the connection fails.
ssize_t write_now(port_state& p, const std::uint8_t* buf, std::size_t len) {
    const int fd = p.out >= 0 ? p.out : p.line;
    p.line_may_hold = true;
    for (;;) {
        ssize_t w = detail::line_is_socket(p, fd) ? ::send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT)
                                                  : ::write(fd, buf, len);
        if (w >= 0) return w;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

// Hands the transmit ring to the line: all of it, waiting for room (`wait`), or what the line
// takes now. False when the line failed; what was queued is then gone with the connection.
bool flush_ring(port_state& p, bool wait) {
    while (!p.output.empty()) {
        if (p.line < 0) {
            p.output.clear();
            return false;
        }
        std::size_t len = 0;
        const std::uint8_t* block = p.output.front_block(len);
        if (wait) {
            if (!detail::write_all(p, block, len)) {
                p.output.clear();
                p.line_kind->send_failed(p);
                return false;
            }
            p.output.drop(len);
            continue;
        }
        const ssize_t w = write_now(p, block, len);
        if (w < 0) {
            p.output.clear();
            p.line_kind->send_failed(p);
            return false;
        }
        if (w == 0) return true;
        p.output.drop(static_cast<std::size_t>(w));
    }
    return true;
}

// The same where the program goes on regardless (a hang-up, a release, the end): a line that
// takes nothing for `ms` keeps the program no longer, and what it did not take is dropped.
void flush_ring_within(port_state& p, int ms) {
    const std::int64_t end = now_us() + static_cast<std::int64_t>(ms) * 1000;
    while (flush_ring(p, false) && !p.output.empty() && p.line >= 0) {
        const std::int64_t rest = end - now_us();
        if (rest <= 0) break;
        struct pollfd pf = {p.out >= 0 ? p.out : p.line, POLLOUT, 0};
        if (::poll(&pf, 1, static_cast<int>(rest / 1000) + 1) > 0 && (pf.revents & (POLLERR | POLLHUP)) &&
            !(pf.revents & POLLOUT))
            break;
    }
    p.output.clear();
}
constexpr int closing_flush_ms = 2000;

void flush_if_due(port_state& p) {
    if (!p.output.empty() && now_us() - p.output_since_us >= flush_after_us) flush_ring(p, false);
}

// The emptying thread sleeps without a limit only when nothing has been queued for a while;
// until then it looks every millisecond, so a program that sends frame after frame (and hands
// each to the line itself) does not have to wake it for every one.
bool emptier_idle = false;
std::int64_t last_queued_us = 0;
constexpr std::int64_t emptier_linger_us = 50 * 1000;

// The thread that empties the rings when the program does not: 1 ms after a byte was queued
// at the latest, as a driver's interrupt sends while the program computes. It takes no signal.
void empty_rings() {
    std::unique_lock<driver_mutex> hold(driver_lock());
    for (;;) {
        std::int64_t due = -1;
        std::vector<pollfd> held;
        for (auto& [n, p] : ports) {
            if (!p.open || p.output.empty()) continue;
            if (now_us() - p.output_since_us >= flush_after_us) {
                flush_ring(p, false);
                if (!p.output.empty() && p.line >= 0) held.push_back({p.out >= 0 ? p.out : p.line, POLLOUT, 0});
                continue;
            }
            const std::int64_t d = p.output_since_us + flush_after_us;
            if (due < 0 || d < due) due = d;
        }
        if (!held.empty()) {
            // The line takes nothing now: wait for room without the lock.
            hold.unlock();
            ::poll(held.data(), held.size(), 20);
            hold.lock();
            continue;
        }
        if (due < 0 && now_us() - last_queued_us < emptier_linger_us) due = now_us() + flush_after_us;
        if (due < 0) {
            emptier_idle = true;
            output_queued().wait(hold);
            emptier_idle = false;
            continue;
        }
        const std::int64_t rest = due - now_us();
        if (rest > 0) {
            hold.unlock();
            timespec t{0, static_cast<long>(rest) * 1000L};
            nanosleep(&t, nullptr);
            hold.lock();
        }
    }
}

void start_emptying() {
    static bool started = false;
    if (started) {
        if (emptier_idle) output_queued().notify_one();
        return;
    }
    started = true;
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread(empty_rings).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Puts the line's bytes into the transmit ring; a full ring goes to the line first, waiting for
// room. False when the line failed meanwhile.
bool queue(port_state& p, const std::uint8_t* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (p.output.room() == 0 && (!flush_ring(p, true) || p.line < 0)) return false;
        if (p.output.empty()) {
            p.output_since_us = last_queued_us = now_us();
            start_emptying();
        }
        p.output.push_back(b[i]);
    }
    return true;
}

// How the program uses its lines (serve_lines_as).
line_use used_as = line_use::door;

// One byte of the caller's, as the door is to see it.
void deliver(port_state& p, std::uint8_t c) {
    if (p.cfg.utf8) detail::utf8_from_line(p, c);
    else p.input.push_back(c);
}

// One byte from the line, through the telnet filter when the port speaks telnet. An answer of
// ours that finds the transmit ring full is dropped and counted: a peer that floods us with
// requests and reads nothing must not hold the door.
void feed(port_state& p, std::uint8_t c) {
    if (!p.cfg.telnet) {
        deliver(p, c);
        return;
    }
    std::string reply;
    const int b = telnet::take(p.tn, c, reply);
    if (!reply.empty()) {
        if (p.output.room() >= reply.size()) queue(p, reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
        else ++p.dropped;
    }
    if (b >= 0) deliver(p, static_cast<std::uint8_t>(b));
}

// Reads what has arrived, without waiting, as far as the receive ring has room: a full ring is
// not read, so the line holds the caller back. Returns the poll flags of the line.
short pump(port_state& p) {
    // A link's next connection begins with empty rings, so it is not taken up while the ring
    // still holds what the ended one brought: a program that was told a byte waits would
    // otherwise wait in its receive for the new peer, which may have nothing to say.
    const bool old_bytes_wait = used_as == line_use::link && !p.input.empty() && (p.line < 0 || p.ended);
    if (!old_bytes_wait) p.line_kind->take_callers(p);
    if (p.line < 0) return POLLHUP;
    short seen = 0;
    for (;;) {
        struct pollfd pf = {p.line, POLLIN, 0};
        int r = ::poll(&pf, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        p.last_look_us = now_us();
        p.taken_since_look = false;
        p.answers_since_look = 0;
        if (r <= 0) return p.last_seen = seen;
        seen = pf.revents;
        p.last_seen = seen;
        if (!(pf.revents & (POLLIN | POLLHUP | POLLERR))) return seen;
        // One read takes all that waits, as far as the ring has room. Telnet and utf8 may
        // take fewer bytes into the ring than came, never more.
        const std::size_t room = p.input.room();
        if (room == 0) return seen;
        std::uint8_t buf[detail::receive_ring_size];
        ssize_t got = ::read(p.line, buf, room);
        if (got > 0) {
            if (!p.cfg.telnet && !p.cfg.utf8) p.input.push_back(buf, static_cast<std::size_t>(got));
            else
                for (ssize_t i = 0; i < got; ++i) feed(p, buf[i]);
            // A short read took all there was.
            if (static_cast<std::size_t>(got) < room) return seen;
            continue;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            if (errno == EAGAIN) return seen;
            continue;
        }
        // End of input, or a pseudo-terminal whose other side is gone (EIO).
        return p.last_seen = p.line_kind->input_ended(p, seen);
    }
}

bool carrier(port_state& p) {
    short seen = pump(p);
    return p.line_kind->carrier(p, seen);
}

// The carrier for a status call. While the program takes the bytes the receive ring holds, one
// after another, or while it sends (its bytes wait in the transmit ring) and the line was looked
// at in the last millisecond, the last look stands, so that a status call per byte taken or sent
// asks the kernel nothing. A program that asks without taking anything (one that waits for a
// change) gets a fresh look every time, and so does one that has emptied the ring; a carrier
// lost while the program takes what the ring holds is seen behind the bytes that came before
// the loss, as the line brought them.
// The transmit ring is handed to the line within a millisecond, so a look stands for a sender
// only that long; a line that holds its output back keeps the ring full, and then a look stands
// for this many answers at most. Neither asks the clock, which costs more than the answer.
constexpr unsigned answers_per_look = 256;

bool carrier_while_sending(port_state& p) {
    if (p.line >= 0 && p.last_look_us != 0 &&
        ((!p.input.empty() && p.taken_since_look) || (!p.output.empty() && p.answers_since_look < answers_per_look))) {
        ++p.answers_since_look;
        return p.line_kind->carrier(p, p.last_seen);
    }
    return carrier(p);
}

bool open_port(port_state& p) {
    if (p.open) return true;
    // Writing to a peer that is gone must not end the program: the ending ignores SIGPIPE.
    ending::install();
    p.error.clear();
    p.input.clear();
    p.output.clear();
    p.utf8_pending.clear();
    p.esc_state = 0;
    p.ended = false;
    p.dtr = true;
    p.last_look_us = 0;
    p.line_may_hold = false;
    p.socket_fd = -1;
    p.line_kind = detail::make_backend(p.cfg.k);
    p.carrier_gates_output = p.line_kind->sends_only_with_carrier();
    p.open = p.line_kind->open(p);
    return p.open;
}

void release(port_state& p) {
    if (p.open) flush_ring_within(p, closing_flush_ms);
    if (p.line_kind) p.line_kind->close(p);
    // What the backend kept open (a descriptor the box handed over) is no longer this port's.
    p.line = -1;
    p.out = -1;
    p.open = false;
    p.input.clear();
    p.output.clear();
}

std::uint16_t status(port_state& p, bool cd) {
    if (!cd) p.loss_unseen = false;
    // No room is said only after the line was offered the ring (see 0Bh).
    if (p.line >= 0 && p.output.room() == 0) flush_ring(p, false);
    std::uint8_t ah = 0;
    if (!p.input.empty()) ah |= 0x01;
    if (p.output.room() > 0) ah |= 0x20;
    // The transmit ring counts as sent: it goes to the line within a millisecond and before any
    // hang-up or release; what the line itself still holds (a UART's queue) does not.
    // The line's queue is asked only when something went on the line since it was seen empty.
    if (p.line_may_hold) p.line_may_hold = p.line_kind->output_waiting(p);
    if (!p.line_may_hold) ah |= 0x40;
    std::uint8_t al = 0x08 | (cd ? 0x80 : 0);
    return static_cast<std::uint16_t>((ah << 8) | al);
}

// The bytes go out whether or not a carrier is there, as a UART sends to its modem; only a
// line that says so (a pseudo-terminal nobody has open) takes nothing without one, so no stale
// bytes meet the next terminal.
bool transmit(port_state& p, std::uint8_t c) {
    if (p.line < 0 || (p.carrier_gates_output && !carrier_while_sending(p))) return false;
    if (!p.cfg.utf8 && !p.cfg.telnet) return queue(p, &c, 1);
    // The door's byte as it goes on the line: a character of the caller's code, then telnet's
    // doubling of FFh (which UTF-8 never holds).
    std::string bytes;
    if (p.cfg.utf8) detail::utf8_to_line(p, c, bytes);
    else bytes += static_cast<char>(c);
    if (bytes.empty()) return true;
    std::string wire;
    if (p.cfg.telnet) {
        for (char b : bytes) telnet::escape(static_cast<std::uint8_t>(b), wire);
    } else {
        wire = std::move(bytes);
    }
    return queue(p, reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size());
}

// Waits for a byte; gives -1 when the carrier is or goes away first.
int receive(port_state& p, std::unique_lock<driver_mutex>& hold) {
    for (;;) {
        // A byte in the ring is taken as it is, carrier or not: the line is looked at again
        // when the ring is empty.
        if (!p.input.empty()) {
            std::uint8_t c = p.input.front();
            p.input.pop_front();
            p.taken_since_look = true;
            return c;
        }
        const bool cd = carrier(p);
        if (!p.input.empty()) {
            std::uint8_t c = p.input.front();
            p.input.pop_front();
            p.taken_since_look = true;
            return c;
        }
        if (!cd) {
            p.loss_unseen = false;
            return -1;
        }
        // The program waits for input: what it has sent goes out first.
        flush_ring(p, false);
        struct pollfd pf = {p.line, POLLIN, 0};
        const int step = p.line_kind->wait_step_ms(p);
        hold.unlock();
        {
            ending::safe_wait at_rest;
            ::poll(&pf, 1, step);
        }
        hold.lock();
    }
}

void flush_output(port_state& p) {
    if (p.line < 0) return;
    flush_ring(p, true);
    if (p.line >= 0) p.line_kind->drain(p);
}

void purge_input(port_state& p) {
    p.line_kind->purge_input(p);
    pump(p);
    p.input.clear();
    p.utf8_pending.clear();
}

std::uint16_t local_key(bool wait) {
    if (!wait && !console::keypressed()) return 0xFFFF;
    std::uint8_t c = console::readkey();
    if (c == 0) return static_cast<std::uint16_t>(console::readkey() << 8);
    return c;
}

void flush_all(bool wait) {
    for (auto& [n, p] : ports)
        if (p.open) flush_ring(p, wait);
}

// The program ends or sleeps: what waits in the rings goes to the lines first.
void flush_all_at_end() {
    std::lock_guard<driver_mutex> hold(driver_lock());
    for (auto& [n, p] : ports)
        if (p.open) flush_ring_within(p, closing_flush_ms);
}
void flush_before_sleep() {
    std::lock_guard<driver_mutex> hold(driver_lock());
    flush_all(false);
}

// The port of the last call, found again without a search: a program calls one port byte after byte.
port_state* last_found = nullptr;

// The port state, or nothing when no setting maps the port. A port that is not open takes its
// setting afresh, so a port released and initialised again serves what is set now. Kept out of
// line, so that find_port stays small enough to stand in each call.
[[gnu::noinline]] port_state* look_up_port(int port) {
    auto it = ports.find(port);
    if (it != ports.end() && it->second.open) return last_found = &it->second;
    std::string problem;
    auto cfg = detail::find_setting(port, problem);
    if (!cfg) {
        static std::set<int> told;
        if (!problem.empty() && told.insert(port).second) std::fprintf(stderr, "%s\n", problem.c_str());
        if (it != ports.end()) {
            if (last_found == &it->second) last_found = nullptr;
            ports.erase(it);
        }
        return nullptr;
    }
    // A port left initialised at the end keeps no terminal raw and leaves no link to a pair
    // that is gone with the process: the line's step of the program's end, signal-safe. Its
    // output goes out first, and before every sleep of the program's.
    static bool hooked = false;
    if (!hooked) {
        hooked = true;
        ending::at_end(ending::step::line, flush_all_at_end, detail::give_back_lines);
        wait_clock::before_sleep(flush_before_sleep);
    }
    port_state& p = ports[port];
    p.number = port;
    if (!(p.cfg == *cfg)) {
        p.cfg = *cfg;
        p.reported = false;
    }
    return &p;
}

// The search is only for another port than the last.
inline port_state* find_port(int port) {
    if (last_found && last_found->number == port && last_found->open) return last_found;
    return look_up_port(port);
}

// The ports of a wait: each looked at (which reads what has come and takes a waiting caller);
// those with input or a changed carrier go into `w`, the others add what to sleep on.
// On the first round a line looked at before is not looked at again: its descriptor is in the
// sleep, and whatever came meanwhile wakes it at once, so an idle program's wait costs the sleep
// and nothing else.
using carrier_list = std::vector<std::pair<int, bool>>;

int look_at_ports(const std::vector<int>& list, carrier_list& had_carrier, wake& w, std::vector<pollfd>& fds,
                  bool first_round) {
    int step = -1;
    for (int port : list) {
        port_state* p = find_port(port);
        if (!p || (!p->open && !open_port(*p))) continue;
        const bool known = first_round && p->line >= 0 && p->last_look_us != 0 && p->input.empty();
        const bool cd = known ? p->line_kind->carrier(*p, p->last_seen) : carrier(*p);
        auto was = std::find_if(had_carrier.begin(), had_carrier.end(),
                                [port](const auto& e) { return e.first == port; });
        if (was == had_carrier.end()) was = had_carrier.insert(had_carrier.end(), {port, cd});
        if (!p->input.empty() || was->second != cd) {
            w.ports.push_back(port);
            continue;
        }
        // The program waits for input: what it has sent goes out now.
        flush_ring(*p, false);
        const int ms = p->line_kind->wait_on(*p, cd, fds);
        if (ms >= 0 && (step < 0 || ms < step)) step = ms;
    }
    return step;
}

}  // namespace

void detail::feed_line_byte(port_state& p, std::uint8_t c) { feed(p, c); }

void int14(regs& r) {
    std::unique_lock<driver_mutex> hold(driver_lock());
    const int port = static_cast<std::int16_t>(r.dx);
    port_state* pp = find_port(port);
    if (!pp) return;
    port_state& p = *pp;
    const std::uint8_t fn = r.ah();
    if (fn == 0x05) {
        release(p);
        return;
    }
    if (fn > 0x0F) return;
    if (!p.open && !open_port(p)) {
        // Said once: a program that polls a broken port would say it with every call.
        if (!p.reported) std::fprintf(stderr, "ORBIT_COM%d: %s\n", port + 1, p.error.c_str());
        p.reported = true;
        return;
    }
    // Sending and status calls come byte by byte and the emptying thread keeps the bound for them.
    if (fn != 0x01 && fn != 0x03 && fn != 0x0B) flush_if_due(p);
    switch (fn) {
    case 0x00:
        p.line_byte = r.al();
        p.have_line_byte = true;
        p.line_kind->apply_line_settings(p);
        r.ax = status(p, carrier(p));
        break;
    case 0x01:
        transmit(p, r.al());
        r.ax = status(p, carrier_while_sending(p));
        break;
    case 0x02: {
        int c = receive(p, hold);
        r.ax = c < 0 ? 0x8000 : static_cast<std::uint16_t>(c);
        break;
    }
    case 0x03: r.ax = status(p, carrier_while_sending(p)); break;
    case 0x04:
        // BX 4F50h would hand over a break-key flag; there is no memory of the caller's to set.
        if (!p.dtr) {
            p.dtr = true;
            p.line_kind->raise_dtr(p);
        }
        r.ax = signature;
        r.bx = 0x050F;
        break;
    case 0x06:
        if (r.al() == 0) {
            // What was sent before the hang-up reaches the caller, as the closing words of a door.
            flush_ring_within(p, closing_flush_ms);
            if (p.dtr) p.line_kind->hang_up(p);
            p.dtr = false;
            p.output.clear();
        } else {
            p.dtr = true;
            p.line_kind->raise_dtr(p);
        }
        break;
    case 0x07:
        r.ax = 0x121C;
        r.dx = 55;
        break;
    case 0x08: flush_output(p); break;
    case 0x09:
        p.output.clear();
        p.line_kind->purge_output(p);
        break;
    case 0x0A: purge_input(p); break;
    case 0x0B: {
        // A full ring goes to the line here, as far as it takes it now: a program that sends
        // without pause holds the lock nearly always, and the emptying thread may not get it in
        // time, so the ring would stay full while the line waits for bytes.
        // A byte may go on the line as several (UTF-8, telnet's doubling): it is taken only
        // where all of them fit, so that sending without waiting never waits.
        const std::size_t needs = p.cfg.utf8 || p.cfg.telnet ? 4 : 1;
        if (p.line >= 0 && p.output.room() < needs) flush_ring(p, false);
        bool ready = p.line >= 0 && p.output.room() >= needs;
        r.ax = ready && transmit(p, r.al()) ? 1 : 0;
        break;
    }
    case 0x0C:
        if (p.input.empty()) pump(p);
        r.ax = p.input.empty() ? 0xFFFF : p.input.front();
        break;
    case 0x0D: r.ax = local_key(false); break;
    case 0x0E:
        flush_all(false);
        hold.unlock();
        r.ax = local_key(true);
        break;
    case 0x0F:
        p.flow = r.al() & 0x0B;
        p.line_kind->apply_line_settings(p);
        break;
    default: break;
    }
}

void flush(int port) {
    std::lock_guard<driver_mutex> hold(driver_lock());
    auto it = ports.find(port);
    if (it != ports.end() && it->second.open) flush_ring(it->second, true);
}

call_run::call_run() { driver_lock().lock(); }
call_run::~call_run() { driver_lock().unlock(); }

void send_now(int port) {
    std::lock_guard<driver_mutex> hold(driver_lock());
    auto it = ports.find(port);
    if (it != ports.end() && it->second.open) flush_ring(it->second, false);
}

namespace {

// What a wait keeps from round to round, kept from call to call per thread, so that a wait at
// rest allocates nothing.
struct wait_scratch {
    carrier_list had_carrier;
    std::vector<pollfd> fds;
};
wait_scratch& scratch() {
    thread_local wait_scratch s;
    return s;
}

wake wait_for(const std::vector<int>& ports, bool local_keys, const std::vector<int>& extra, int timeout_ms) {
    std::unique_lock<driver_mutex> hold(driver_lock());
    const bool held_clock = wait_clock::is_manual();
    const std::int64_t deadline = wait_clock::now_ms() + (timeout_ms < 0 ? 0 : timeout_ms);
    // The carrier of each port as the call found it: a change of it ends the wait. (A wait
    // entered again from an ending step served inside this one gets a list of its own.)
    wait_scratch own;
    static thread_local int depth = 0;
    wait_scratch& keep = depth == 0 ? scratch() : own;
    struct nesting {
        nesting() { ++depth; }
        ~nesting() { --depth; }
    } nested;
    carrier_list& had_carrier = keep.had_carrier;
    std::vector<pollfd>& fds = keep.fds;
    had_carrier.clear();
    for (bool first = true;; first = false) {
        wake w;
        fds.clear();
        // A wait without time (a look) reads the lines at once: it has no round to poll them in.
        int step = look_at_ports(ports, had_carrier, w, fds, first && timeout_ms != 0);
        const auto shorter = [&step](int ms) {
            if (ms >= 0 && (step < 0 || ms < step)) step = ms;
        };
        int keyboard = -1;
        if (local_keys) {
            if (console::keypressed()) w.key = true;
            else keyboard = console::keyboard_fd();
        }
        const std::size_t first_extra = fds.size();
        for (int fd : extra) fds.push_back({fd, POLLIN, 0});
        if (keyboard >= 0) fds.push_back({keyboard, POLLIN, 0});
        // The caller's descriptors are only looked at; what made one ready stays for its owner.
        // A wait that sleeps has them in its sleep, which ends at once for one that is ready;
        // a look, a wait on a held clock that may not sleep, and a wait that ends before it
        // sleeps (a byte or a key already there) look at them first. Without that last look a
        // program whose keys keep coming would never learn of its descriptors at all.
        if (!extra.empty() && (held_clock || timeout_ms == 0 || !w.timed_out()) &&
            ::poll(fds.data() + first_extra, extra.size(), 0) > 0)
            for (std::size_t i = first_extra; i < first_extra + extra.size(); ++i)
                if (fds[i].revents) w.extra.push_back(fds[i].fd);
        if (!w.timed_out()) return w;

        int left = -1;
        if (timeout_ms >= 0) {
            const std::int64_t rest = deadline - wait_clock::now_ms();
            if (rest <= 0) return w;
            left = static_cast<int>(rest);
        }
        if (held_clock) {
            // A held clock lets the time pass at once: up to the next action set on it (which may
            // bring what the wait waits for), or to the end of the wait.
            std::optional<std::int64_t> next = wait_clock::next_action_ms();
            if (next && (left < 0 || *next < deadline)) {
                hold.unlock();
                wait_clock::advance_ms(std::max<std::int64_t>(*next - wait_clock::now_ms(), 1));
                hold.lock();
                continue;
            }
            if (left >= 0) {
                hold.unlock();
                wait_clock::advance_ms(left);
                hold.lock();
                continue;
            }
            // No end and nothing due: only another process can bring something.
        }
        shorter(left);
        // Whatever woke the poll is looked at in the next round: a byte that telnet swallows
        // or a key's first half is no reason to return.
        hold.unlock();
        int r;
        {
            ending::safe_wait at_rest;
            r = ::poll(fds.data(), fds.size(), step);
        }
        hold.lock();
        if (r < 0 && errno != EINTR) return w;
        if (r > 0)
            for (std::size_t i = first_extra; i < first_extra + extra.size(); ++i)
                if (fds[i].revents) w.extra.push_back(fds[i].fd);
        if (!w.extra.empty()) return w;
        // Nothing came and the time is over: the sleep has said all a look would, so a wait at
        // rest costs the sleep and nothing else.
        if (r == 0 && timeout_ms >= 0 && step == left && deadline - wait_clock::now_ms() <= 0) return w;
    }
}

}  // namespace

wake wait(const wait_set& what, int timeout_ms) { return wait_for(what.ports, what.local_keys, what.extra, timeout_ms); }

bool is_open(int port) {
    std::lock_guard<driver_mutex> hold(driver_lock());
    auto it = ports.find(port);
    return it != ports.end() && it->second.open;
}

wake wait_for_input(const std::vector<int>& list, int timeout_ms, bool local_keys) {
    static const std::vector<int> none;
    return wait_for(list, local_keys, none, timeout_ms);
}

void serve_lines_as(line_use use) {
    std::lock_guard<driver_mutex> hold(driver_lock());
    used_as = use;
}

namespace detail {
line_use lines_used() { return used_as; }
}  // namespace detail

bool uses_stdio(int port) {
    std::lock_guard<driver_mutex> hold(driver_lock());
    std::string problem;
    auto cfg = detail::find_setting(port, problem);
    return cfg && cfg->k == kind::stdio;
}

std::uint64_t dropped_answers(int port) {
    std::lock_guard<driver_mutex> hold(driver_lock());
    auto it = ports.find(port);
    return it == ports.end() ? 0 : it->second.dropped;
}

}  // namespace fossil_driver
