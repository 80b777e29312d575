// The FOSSIL driver stand-in: INT 14h on serial lines, pseudo-terminals, sockets and stdio.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "platform/console/console.hpp"
#include "platform/fossil/fossil.hpp"
#include "platform/fossil/internal.hpp"

namespace fossil_driver {

namespace {

using detail::kind;

// Telnet bytes.
constexpr std::uint8_t t_iac = 255, t_dont = 254, t_do = 253, t_wont = 252, t_will = 251, t_sb = 250,
                       t_se = 240, opt_echo = 1, opt_sga = 3;

enum class tn_state { data, iac, option, sub, sub_iac };

// A line whose modem-status lines cannot be waited on is looked at this often while a call waits.
constexpr int modem_poll_ms = 200;

struct port_state {
    detail::setting cfg;
    bool open = false;      // the backend is set up
    int line = -1;          // the descriptor the caller's bytes come and go on
    int out = -1;           // where they go, when that is another one (stdio)
    int listener = -1;      // tcp-listen
    bool modem_lines = false;
    bool dtr = true;
    bool ended = false;     // the connection has ended for good (until it is made again)
    std::deque<std::uint8_t> input;
    tn_state tn = tn_state::data;
    std::uint8_t tn_cmd = 0;
    bool after_cr = false;
    bool have_line_byte = false;
    std::uint8_t line_byte = 0;
    std::uint8_t flow = 0;
    std::string link;       // pty: the link that was made
    bool stdio_raw = false;
    termios stdio_saved{};
    std::string error;
    bool reported = false;
};

std::map<int, port_state> ports;

void note(port_state& p, const std::string& what) {
    p.error = what;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void ignore_sigpipe() {
    struct sigaction cur {};
    sigaction(SIGPIPE, nullptr, &cur);
    if (cur.sa_handler == SIG_DFL && !(cur.sa_flags & SA_SIGINFO)) std::signal(SIGPIPE, SIG_IGN);
}

bool is_socket(int fd) {
    struct stat st {};
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Writes all of buf unless the connection fails; waits for room without spinning.
bool write_all(port_state& p, const std::uint8_t* buf, std::size_t len) {
    int fd = p.out >= 0 ? p.out : p.line;
    if (fd < 0) return false;
    bool sock = is_socket(fd);
    while (len > 0) {
        ssize_t w = sock ? ::send(fd, buf, len, MSG_NOSIGNAL) : ::write(fd, buf, len);
        if (w > 0) {
            buf += w;
            len -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd pf = {fd, POLLOUT, 0};
            int r = ::poll(&pf, 1, modem_poll_ms);
            if (r > 0 && (pf.revents & (POLLERR | POLLHUP)) && !(pf.revents & POLLOUT)) return false;
            // A modem that dropped its carrier while the line held the output back ends the wait.
            int bits = 0;
            if (r == 0 && p.modem_lines && ioctl(fd, TIOCMGET, &bits) == 0 && !(bits & TIOCM_CD)) return false;
            continue;
        }
        return false;
    }
    return true;
}

void telnet_reply(port_state& p, std::uint8_t cmd, std::uint8_t opt) {
    std::uint8_t b[3] = {t_iac, cmd, opt};
    write_all(p, b, 3);
}

// One byte from the line, through the telnet filter when the port speaks telnet.
void feed(port_state& p, std::uint8_t c) {
    if (!p.cfg.telnet) {
        p.input.push_back(c);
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
        p.input.push_back(c);
        return;
    case tn_state::iac:
        p.tn = tn_state::data;
        if (c == t_iac) {
            p.after_cr = false;
            p.input.push_back(c);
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

void telnet_greeting(port_state& p) {
    p.tn = tn_state::data;
    p.after_cr = false;
    if (!p.cfg.telnet) return;
    // A telnet client should send each key as typed and leave the echo to the door.
    const std::uint8_t hello[] = {t_iac, t_will, opt_echo, t_iac, t_will, opt_sga};
    write_all(p, hello, sizeof hello);
}

void lose_connection(port_state& p) {
    switch (p.cfg.k) {
    case kind::tcp_listen:
    case kind::tcp_connect:
        close_fd(p.line);
        break;
    default:
        break;
    }
    p.ended = true;
}

// tcp-listen: takes a waiting caller when none is connected and turns away any other.
void take_callers(port_state& p) {
    if (p.listener < 0) return;
    for (;;) {
        struct pollfd pf = {p.listener, POLLIN, 0};
        if (::poll(&pf, 1, 0) <= 0) return;
        int c = ::accept4(p.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) return;
        if (p.line >= 0 || !p.dtr) {
            ::close(c);
            continue;
        }
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        p.line = c;
        p.ended = false;
        telnet_greeting(p);
    }
}

// Reads what has arrived, without waiting. Returns the poll flags of the line.
short pump(port_state& p) {
    take_callers(p);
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
        if (p.cfg.k == kind::pty) return POLLHUP;
        if (p.cfg.k == kind::serial && !p.modem_lines) return POLLHUP;
        if (p.cfg.k == kind::serial) return seen;
        lose_connection(p);
        return POLLHUP;
    }
}

bool carrier(port_state& p) {
    short seen = pump(p);
    switch (p.cfg.k) {
    case kind::serial:
        if (p.line < 0) return false;
        if (p.modem_lines) {
            int bits = 0;
            if (ioctl(p.line, TIOCMGET, &bits) != 0) return false;
            return bits & TIOCM_CD;
        }
        return !(seen & POLLHUP);
    case kind::pty:
        return p.line >= 0 && !(seen & POLLHUP);
    case kind::stdio:
        // A scripted caller's last keys still count after its input has ended.
        return p.line >= 0 && (!p.ended || !p.input.empty());
    default:
        return p.line >= 0 && !p.ended;
    }
}

speed_t speed_of(std::uint8_t line_byte) {
    switch (line_byte >> 5) {
    case 2: return B300;
    case 3: return B600;
    case 4: return B1200;
    case 5: return B2400;
    case 6: return B4800;
    case 7: return B9600;
    case 1: return B38400;
    default: return B19200;
    }
}

// The line byte and flow control on a real terminal line.
void apply_termios(port_state& p) {
    if (p.line < 0 || p.cfg.k != kind::serial) return;
    termios t{};
    if (tcgetattr(p.line, &t) != 0) return;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (p.have_line_byte) {
        cfsetispeed(&t, speed_of(p.line_byte));
        cfsetospeed(&t, speed_of(p.line_byte));
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
        static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        t.c_cflag |= sizes[p.line_byte & 3];
        if (p.line_byte & 0x04) t.c_cflag |= CSTOPB;
        switch ((p.line_byte >> 3) & 3) {
        case 1: t.c_cflag |= PARENB | PARODD; break;
        case 3: t.c_cflag |= PARENB; break;
        default: break;
        }
    }
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    if (p.flow & 0x02) t.c_cflag |= CRTSCTS;
    if (p.flow & 0x01) t.c_iflag |= IXON;
    if (p.flow & 0x08) t.c_iflag |= IXOFF;
    tcsetattr(p.line, TCSANOW, &t);
}

bool open_serial(port_state& p) {
    int fd = ::open(p.cfg.target.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        note(p, p.cfg.target + ": " + std::strerror(errno));
        return false;
    }
    if (!isatty(fd)) {
        ::close(fd);
        note(p, p.cfg.target + ": not a terminal line");
        return false;
    }
    p.line = fd;
    int bits = 0;
    p.modem_lines = ioctl(fd, TIOCMGET, &bits) == 0;
    apply_termios(p);
    if (p.modem_lines) {
        int dtr = TIOCM_DTR;
        ioctl(fd, TIOCMBIS, &dtr);
    }
    return true;
}

bool open_pty(port_state& p) {
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
        if (m >= 0) ::close(m);
        note(p, std::string("pseudo-terminal: ") + std::strerror(errno));
        return false;
    }
    const char* name = ptsname(m);
    // A terminal program on the far side gets the bytes as they are, and its keys come unchanged.
    // Settings made through this side hold for the terminal side.
    termios t{};
    if (tcgetattr(m, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(m, TCSANOW, &t);
    }
    // Opening the terminal side once makes this side report a hang-up for as long as nobody has
    // it open, which is how the carrier is seen.
    int s = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (s >= 0) ::close(s);
    // An existing link is replaced; anything else at the path is left alone.
    struct stat st {};
    if (lstat(p.cfg.target.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            ::close(m);
            note(p, p.cfg.target + ": exists and is not a link");
            return false;
        }
        ::unlink(p.cfg.target.c_str());
    }
    if (!name || ::symlink(name, p.cfg.target.c_str()) != 0) {
        note(p, p.cfg.target + ": " + std::strerror(errno));
        ::close(m);
        return false;
    }
    p.link = p.cfg.target;
    p.line = m;
    return true;
}

bool split_host_port(const std::string& s, std::string& host, std::string& port) {
    std::size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "*") host.clear();
    return true;
}

addrinfo* resolve(port_state& p, bool passive) {
    std::string host, port;
    split_host_port(p.cfg.target, host, port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (passive) hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        note(p, p.cfg.target + ": " + gai_strerror(rc));
        return nullptr;
    }
    return res;
}

bool open_listener(port_state& p) {
    addrinfo* res = resolve(p, true);
    if (!res) return false;
    int fd = -1;
    for (addrinfo* a = res; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 4) == 0) break;
        note(p, p.cfg.target + ": " + std::strerror(errno));
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) return false;
    p.listener = fd;
    return true;
}

// A refused or failed connection leaves the port without a carrier, as a modem that got no answer.
void connect_out(port_state& p) {
    addrinfo* res = resolve(p, false);
    if (!res) return;
    for (addrinfo* a = res; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            p.line = fd;
            p.ended = false;
            break;
        }
        note(p, p.cfg.target + ": " + std::strerror(errno));
        ::close(fd);
    }
    freeaddrinfo(res);
    if (p.line >= 0) telnet_greeting(p);
}

bool open_stdio(port_state& p) {
    console::detach_from_stdio();
    p.line = 0;
    p.out = 1;
    if (isatty(0) && tcgetattr(0, &p.stdio_saved) == 0) {
        termios t = p.stdio_saved;
        cfmakeraw(&t);
        if (tcsetattr(0, TCSANOW, &t) == 0) p.stdio_raw = true;
    }
    return true;
}

bool open_fd(port_state& p) {
    int fd = std::atoi(p.cfg.target.c_str());
    if (fcntl(fd, F_GETFD) < 0) {
        note(p, "descriptor " + p.cfg.target + ": " + std::strerror(errno));
        return false;
    }
    p.line = fd;
    telnet_greeting(p);  // harmless on a socket the box has already talked telnet on
    return true;
}

void close_line(port_state& p) {
    switch (p.cfg.k) {
    case kind::stdio:
        if (p.stdio_raw) tcsetattr(0, TCSANOW, &p.stdio_saved);
        p.stdio_raw = false;
        break;
    case kind::fd:
        break;
    default:
        close_fd(p.line);
        break;
    }
}

// Hangs the caller up; raise_dtr makes the line ready again where that can be done.
void hang_up(port_state& p) {
    switch (p.cfg.k) {
    case kind::serial:
        if (p.modem_lines) {
            int dtr = TIOCM_DTR;
            ioctl(p.line, TIOCMBIC, &dtr);
        } else {
            close_fd(p.line);
        }
        break;
    case kind::pty:
        close_fd(p.line);
        if (!p.link.empty()) ::unlink(p.link.c_str());
        break;
    case kind::tcp_listen:
    case kind::tcp_connect:
        close_fd(p.line);
        p.ended = true;
        break;
    case kind::stdio: {
        if (p.ended && p.line < 0) break;
        if (p.stdio_raw) tcsetattr(0, TCSANOW, &p.stdio_saved);
        p.stdio_raw = false;
        // The caller's ends of the line are closed, so the peer sees the end; the descriptors stay
        // taken so nothing else lands on them.
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::close(null);
        }
        p.line = -1;
        p.out = -1;
        p.ended = true;
        break;
    }
    case kind::fd:
        if (p.line >= 0) {
            ::shutdown(p.line, SHUT_RDWR);
            ::close(p.line);
        }
        p.line = -1;
        p.ended = true;
        break;
    }
}

void raise_dtr(port_state& p) {
    switch (p.cfg.k) {
    case kind::serial:
        if (p.line < 0) {
            open_serial(p);
        } else if (p.modem_lines) {
            int dtr = TIOCM_DTR;
            ioctl(p.line, TIOCMBIS, &dtr);
        }
        break;
    case kind::pty:
        if (p.line < 0) open_pty(p);
        break;
    case kind::tcp_connect:
        if (p.line < 0) connect_out(p);
        break;
    default:
        break;
    }
}

bool open_port(port_state& p) {
    if (p.open) return true;
    ignore_sigpipe();
    p.error.clear();
    p.input.clear();
    p.ended = false;
    p.dtr = true;
    bool ok = false;
    switch (p.cfg.k) {
    case kind::serial: ok = open_serial(p); break;
    case kind::pty: ok = open_pty(p); break;
    case kind::tcp_listen: ok = open_listener(p); break;
    case kind::tcp_connect:
        connect_out(p);
        ok = true;
        break;
    case kind::stdio: ok = open_stdio(p); break;
    case kind::fd: ok = open_fd(p); break;
    }
    p.open = ok;
    return ok;
}

void release(port_state& p) {
    close_line(p);
    close_fd(p.listener);
    if (!p.link.empty()) ::unlink(p.link.c_str());
    p.link.clear();
    p.open = false;
    p.input.clear();
}

std::uint16_t status(port_state& p) {
    bool cd = carrier(p);
    std::uint8_t ah = 0x20 | 0x40;
    if (!p.input.empty()) ah |= 0x01;
    int queued = 0;
    if (p.line >= 0 && p.cfg.k == kind::serial && ioctl(p.line, TIOCOUTQ, &queued) == 0 && queued > 0)
        ah &= static_cast<std::uint8_t>(~0x40);
    std::uint8_t al = 0x08 | (cd ? 0x80 : 0);
    return static_cast<std::uint16_t>((ah << 8) | al);
}

// The bytes go out whether or not a carrier is there, as a UART sends to its modem; only a
// pseudo-terminal nobody has open takes nothing, so no stale bytes meet the next terminal.
bool transmit(port_state& p, std::uint8_t c) {
    if (p.line < 0 || (p.cfg.k == kind::pty && !carrier(p))) return false;
    if (p.cfg.telnet && c == t_iac) {
        const std::uint8_t two[] = {t_iac, t_iac};
        return write_all(p, two, 2);
    }
    if (!write_all(p, &c, 1)) {
        if (p.cfg.k != kind::serial && p.cfg.k != kind::pty) lose_connection(p);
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
        int timeout = (p.cfg.k == kind::serial && p.modem_lines) ? modem_poll_ms : -1;
        ::poll(&pf, 1, timeout);
    }
}

void flush_output(port_state& p) {
    if (p.line < 0) return;
    if (p.cfg.k == kind::serial || p.cfg.k == kind::pty) {
        tcdrain(p.line);
    } else if (is_socket(p.line)) {
        // Waits until the peer has taken what was sent, as long as the connection stands.
        for (int i = 0; i < 500; ++i) {
            int queued = 0;
            if (ioctl(p.line, TIOCOUTQ, &queued) != 0 || queued == 0) break;
            struct pollfd pf = {p.line, 0, 0};
            if (::poll(&pf, 1, 10) > 0 && (pf.revents & (POLLHUP | POLLERR))) break;
        }
    }
}

void purge_input(port_state& p) {
    if (p.line >= 0 && p.cfg.k == kind::serial) tcflush(p.line, TCIFLUSH);
    pump(p);
    p.input.clear();
}

void purge_output(port_state& p) {
    if (p.line >= 0 && p.cfg.k == kind::serial) tcflush(p.line, TCOFLUSH);
}

std::uint16_t local_key(bool wait) {
    if (!wait && !console::keypressed()) return 0xFFFF;
    std::uint8_t c = console::readkey();
    if (c == 0) return static_cast<std::uint16_t>(console::readkey() << 8);
    return c;
}

// A port left initialised at the end keeps no terminal raw and leaves no link to a pair that
// is gone with the process.
void restore_at_exit() {
    for (auto& [n, p] : ports) {
        if (p.stdio_raw) tcsetattr(0, TCSANOW, &p.stdio_saved);
        if (!p.link.empty()) ::unlink(p.link.c_str());
    }
}

// The port state, or nothing when no setting maps the port.
port_state* find_port(int port) {
    auto it = ports.find(port);
    if (it != ports.end()) return &it->second;
    std::string problem;
    auto cfg = detail::find_setting(port, problem);
    if (!cfg) {
        static std::set<int> told;
        if (!problem.empty() && told.insert(port).second)
            std::fprintf(stderr, "ORBIT_COM%d: %s\n", port + 1, problem.c_str());
        return nullptr;
    }
    static bool hooked = false;
    if (!hooked) {
        hooked = true;
        std::atexit(restore_at_exit);
    }
    port_state& p = ports[port];
    p.cfg = *cfg;
    return &p;
}

}  // namespace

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
        apply_termios(p);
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
            raise_dtr(p);
        }
        r.ax = signature;
        r.bx = 0x050F;
        break;
    case 0x06:
        if (r.al() == 0) {
            if (p.dtr) hang_up(p);
            p.dtr = false;
        } else {
            p.dtr = true;
            raise_dtr(p);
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
        purge_output(p);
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
        apply_termios(p);
        break;
    default:
        break;
    }
}

bool uses_stdio(int port) {
    std::string problem;
    auto cfg = detail::find_setting(port, problem);
    return cfg && cfg->k == kind::stdio;
}

}  // namespace fossil_driver
