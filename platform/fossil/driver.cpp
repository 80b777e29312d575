// The FOSSIL driver stand-in: INT 14h on serial lines, pseudo-terminals, sockets and stdio.
//
// What is the same for every line lives here; what differs lives in the port's backend.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "platform/console/console.hpp"
#include "platform/ending/ending.hpp"
#include "platform/fossil/fossil.hpp"
#include "platform/fossil/port.hpp"

namespace fossil_driver {

namespace {

using detail::kind;
using detail::port_state;
using detail::tn_state;

// Telnet bytes.
constexpr std::uint8_t t_iac = 255, t_dont = 254, t_do = 253, t_wont = 252, t_will = 251, t_sb = 250,
                       t_se = 240, opt_echo = 1, opt_sga = 3;

std::map<int, port_state> ports;

void telnet_reply(port_state& p, std::uint8_t cmd, std::uint8_t opt) {
    std::uint8_t b[3] = {t_iac, cmd, opt};
    detail::write_all(p, b, 3);
}

// One byte of the caller's, as the door is to see it.
void deliver(port_state& p, std::uint8_t c) {
    if (p.cfg.utf8) detail::utf8_from_line(p, c);
    else p.input.push_back(c);
}

// One byte from the line, through the telnet filter when the port speaks telnet.
void feed(port_state& p, std::uint8_t c) {
    if (!p.cfg.telnet) {
        deliver(p, c);
        return;
    }
    switch (p.tn) {
    case tn_state::data:
        if (c == t_iac) {
            p.tn = tn_state::iac;
            return;
        }
        // A telnet client ends a line with CR NUL; the NUL is not a key.
        if (p.after_cr && c == 0) {
            p.after_cr = false;
            return;
        }
        p.after_cr = c == 13;
        deliver(p, c);
        return;
    case tn_state::iac:
        p.tn = tn_state::data;
        if (c == t_iac) {
            p.after_cr = false;
            deliver(p, c);
        } else if (c >= t_will && c <= t_dont) {
            p.tn_cmd = c;
            p.tn = tn_state::option;
        } else if (c == t_sb) {
            p.tn = tn_state::sub;
        }
        return;
    case tn_state::option:
        p.tn = tn_state::data;
        // We offered to echo and to suppress go-ahead; everything else is declined. Refusals are
        // never answered, so two ends cannot talk each other into a loop.
        if (p.tn_cmd == t_do && c != opt_echo && c != opt_sga) telnet_reply(p, t_wont, c);
        if (p.tn_cmd == t_will && c != opt_sga) telnet_reply(p, t_dont, c);
        return;
    case tn_state::sub:
        if (c == t_iac) p.tn = tn_state::sub_iac;
        return;
    case tn_state::sub_iac:
        p.tn = c == t_se ? tn_state::data : tn_state::sub;
        return;
    }
}

// Reads what has arrived, without waiting. Returns the poll flags of the line.
short pump(port_state& p) {
    p.line_kind->take_callers(p);
    if (p.line < 0) return POLLHUP;
    short seen = 0;
    for (;;) {
        struct pollfd pf = {p.line, POLLIN, 0};
        int r = ::poll(&pf, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return seen;
        seen = pf.revents;
        if (!(pf.revents & (POLLIN | POLLHUP | POLLERR))) return seen;
        std::uint8_t buf[4096];
        ssize_t got = ::read(p.line, buf, sizeof buf);
        if (got > 0) {
            for (ssize_t i = 0; i < got; ++i) feed(p, buf[i]);
            continue;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            if (errno == EAGAIN) return seen;
            continue;
        }
        // End of input, or a pseudo-terminal whose other side is gone (EIO).
        return p.line_kind->input_ended(p, seen);
    }
}

bool carrier(port_state& p) {
    short seen = pump(p);
    return p.line_kind->carrier(p, seen);
}

bool open_port(port_state& p) {
    if (p.open) return true;
    // Writing to a peer that is gone must not end the program: the ending ignores SIGPIPE.
    ending::install();
    p.error.clear();
    p.input.clear();
    p.utf8_pending.clear();
    p.esc_state = 0;
    p.ended = false;
    p.dtr = true;
    p.line_kind = detail::make_backend(p.cfg.k);
    p.open = p.line_kind->open(p);
    return p.open;
}

void release(port_state& p) {
    if (p.line_kind) p.line_kind->close(p);
    // What the backend kept open (a descriptor the box handed over) is no longer this port's.
    p.line = -1;
    p.out = -1;
    p.open = false;
    p.input.clear();
}

std::uint16_t status(port_state& p) {
    bool cd = carrier(p);
    std::uint8_t ah = 0x20 | 0x40;
    if (!p.input.empty()) ah |= 0x01;
    if (p.line_kind->output_waiting(p)) ah &= static_cast<std::uint8_t>(~0x40);
    std::uint8_t al = 0x08 | (cd ? 0x80 : 0);
    return static_cast<std::uint16_t>((ah << 8) | al);
}

// The bytes go out whether or not a carrier is there, as a UART sends to its modem; only a
// line that says so (a pseudo-terminal nobody has open) takes nothing without one, so no stale
// bytes meet the next terminal.
bool transmit(port_state& p, std::uint8_t c) {
    if (p.line < 0 || (p.line_kind->sends_only_with_carrier() && !carrier(p))) return false;
    // The door's byte as it goes on the line: a character of the caller's code, then telnet's
    // doubling of FFh (which UTF-8 never holds).
    std::string bytes;
    if (p.cfg.utf8) detail::utf8_to_line(p, c, bytes);
    else bytes += static_cast<char>(c);
    if (bytes.empty()) return true;
    std::uint8_t wire[16];
    std::size_t n = 0;
    for (char b : bytes) {
        wire[n++] = static_cast<std::uint8_t>(b);
        if (p.cfg.telnet && wire[n - 1] == t_iac) wire[n++] = t_iac;
    }
    if (!detail::write_all(p, wire, n)) {
        p.line_kind->send_failed(p);
        return false;
    }
    return true;
}

// Waits for a byte; gives -1 when the carrier is or goes away first.
int receive(port_state& p) {
    for (;;) {
        bool cd = carrier(p);
        if (!p.input.empty()) {
            std::uint8_t c = p.input.front();
            p.input.pop_front();
            return c;
        }
        if (!cd) return -1;
        struct pollfd pf = {p.line, POLLIN, 0};
        ::poll(&pf, 1, p.line_kind->wait_step_ms(p));
    }
}

void flush_output(port_state& p) {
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

// The port state, or nothing when no setting maps the port. A port that is not open takes its
// setting afresh, so a port released and initialised again serves what is set now.
port_state* find_port(int port) {
    auto it = ports.find(port);
    if (it != ports.end() && it->second.open) return &it->second;
    std::string problem;
    auto cfg = detail::find_setting(port, problem);
    if (!cfg) {
        static std::set<int> told;
        if (!problem.empty() && told.insert(port).second)
            std::fprintf(stderr, "ORBIT_COM%d: %s\n", port + 1, problem.c_str());
        if (it != ports.end()) ports.erase(it);
        return nullptr;
    }
    // A port left initialised at the end keeps no terminal raw and leaves no link to a pair
    // that is gone with the process: the line's step of the program's end, signal-safe.
    static bool hooked = false;
    if (!hooked) {
        hooked = true;
        ending::at_end(ending::step::line, nullptr, detail::give_back_lines);
    }
    port_state& p = ports[port];
    if (!(p.cfg == *cfg)) {
        p.cfg = *cfg;
        p.reported = false;
    }
    return &p;
}

}  // namespace

void detail::feed_line_byte(port_state& p, std::uint8_t c) { feed(p, c); }

void int14(regs& r) {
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
    switch (fn) {
    case 0x00:
        p.line_byte = r.al();
        p.have_line_byte = true;
        p.line_kind->apply_line_settings(p);
        r.ax = status(p);
        break;
    case 0x01:
        transmit(p, r.al());
        r.ax = status(p);
        break;
    case 0x02: {
        int c = receive(p);
        r.ax = c < 0 ? 0x8000 : static_cast<std::uint16_t>(c);
        break;
    }
    case 0x03:
        r.ax = status(p);
        break;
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
            if (p.dtr) p.line_kind->hang_up(p);
            p.dtr = false;
        } else {
            p.dtr = true;
            p.line_kind->raise_dtr(p);
        }
        break;
    case 0x07:
        r.ax = 0x121C;
        r.dx = 55;
        break;
    case 0x08:
        flush_output(p);
        break;
    case 0x09:
        p.line_kind->purge_output(p);
        break;
    case 0x0A:
        purge_input(p);
        break;
    case 0x0B: {
        bool ready = false;
        if (p.line >= 0) {
            struct pollfd pf = {p.out >= 0 ? p.out : p.line, POLLOUT, 0};
            ready = ::poll(&pf, 1, 0) > 0 && (pf.revents & POLLOUT);
        }
        r.ax = ready && transmit(p, r.al()) ? 1 : 0;
        break;
    }
    case 0x0C:
        pump(p);
        r.ax = p.input.empty() ? 0xFFFF : p.input.front();
        break;
    case 0x0D:
        r.ax = local_key(false);
        break;
    case 0x0E:
        r.ax = local_key(true);
        break;
    case 0x0F:
        p.flow = r.al() & 0x0B;
        p.line_kind->apply_line_settings(p);
        break;
    default:
        break;
    }
}

wake wait_for_input(const std::vector<int>& list, int timeout_ms, bool local_keys) {
    using steady = std::chrono::steady_clock;
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    // The carrier of each port as the call found it: a change of it ends the wait.
    std::map<int, bool> had_carrier;
    std::vector<pollfd> fds;
    for (;;) {
        wake w;
        fds.clear();
        int step = -1;
        const auto shorter = [&step](int ms) {
            if (ms >= 0 && (step < 0 || ms < step)) step = ms;
        };
        for (int port : list) {
            port_state* p = find_port(port);
            if (!p || (!p->open && !open_port(*p))) continue;
            const bool cd = carrier(*p);  // reads what has come, and takes a waiting caller
            auto [was, first] = had_carrier.try_emplace(port, cd);
            if (!p->input.empty() || was->second != cd) {
                w.ports.push_back(port);
                continue;
            }
            shorter(p->line_kind->wait_on(*p, cd, fds));
        }
        int keyboard = -1;
        if (local_keys) {
            if (console::keypressed()) w.key = true;
            else keyboard = console::keyboard_fd();
        }
        if (!w.timed_out()) return w;
        if (keyboard >= 0) fds.push_back({keyboard, POLLIN, 0});

        int left = -1;
        if (timeout_ms >= 0) {
            const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
            if (rest <= 0) return w;
            left = static_cast<int>(rest);
        }
        shorter(left);
        // Whatever woke the poll is looked at in the next round: a byte that telnet swallows
        // or a key's first half is no reason to return.
        int r = ::poll(fds.data(), fds.size(), step);
        if (r < 0 && errno != EINTR) return w;
    }
}

bool uses_stdio(int port) {
    std::string problem;
    auto cfg = detail::find_setting(port, problem);
    return cfg && cfg->k == kind::stdio;
}

}  // namespace fossil_driver
