// What every kind of FOSSIL line shares: writing with waits for room, sockets, the telnet offer,
// and the backend's ordinary behaviour where a kind has nothing of its own.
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
#include <cstdio>
#include <csignal>
#include <cstring>

#include "platform/fossil/port.hpp"

namespace fossil_driver::detail {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool is_socket(int fd) {
    struct stat st {};
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool line_is_socket(port_state& p, int fd) {
    // A port's kind of line stays what its setting says until the port is opened again, so the
    // answer holds for the descriptor number; a write costs no question to the kernel.
    if (fd != p.socket_fd) {
        p.socket_fd = fd;
        p.socket_answer = is_socket(fd);
    }
    return p.socket_answer;
}

bool write_all(port_state& p, const std::uint8_t* buf, std::size_t len) {
    int fd = p.out >= 0 ? p.out : p.line;
    if (fd < 0) return false;
    bool sock = line_is_socket(p, fd);
    if (len > 0) p.line_may_hold = true;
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
            if (r == 0 && p.line_kind && p.line_kind->gone_while_held(p)) return false;
            continue;
        }
        return false;
    }
    return true;
}

void telnet_greeting(port_state& p) {
    p.tn.reset();
    p.utf8_pending.clear();
    p.esc_state = 0;
    p.input.clear();
    p.output.clear();
    if (!p.cfg.telnet) return;
    const std::string& hello = telnet::greeting();
    write_all(p, reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size());
}

void tune_connection(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    int idle = 60, interval = 10, count = 6;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void tell(const port_state& p, const std::string& text) {
    std::fprintf(stderr, "ORBIT_COM%d: %s\n", p.number + 1, text.c_str());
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

::addrinfo* resolve(port_state& p, bool passive) {
    std::string host, port;
    split_host_port(p.cfg.target, host, port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (passive) hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        p.error = p.cfg.target + ": " + gai_strerror(rc);
        return nullptr;
    }
    return res;
}

// --- what the end gives back ---------------------------------------------------------------

namespace {

constexpr std::size_t max_kept = 16;
struct raw_entry {
    volatile std::sig_atomic_t used;
    int fd;
    termios saved;
};
struct link_entry {
    volatile std::sig_atomic_t used;
    char path[512];
};
raw_entry raws[max_kept];
link_entry links[max_kept];

}  // namespace

void keep_raw(int fd, const void* saved_termios) {
    for (auto& r : raws) {
        if (r.used) continue;
        r.fd = fd;
        std::memcpy(&r.saved, saved_termios, sizeof r.saved);
        r.used = 1;  // last: a handler sees whole entries only
        return;
    }
}

void drop_raw(int fd) {
    for (auto& r : raws)
        if (r.used && r.fd == fd) r.used = 0;
}

void keep_link(const std::string& path) {
    if (path.size() >= sizeof links[0].path) return;
    for (auto& l : links) {
        if (l.used) continue;
        std::memcpy(l.path, path.c_str(), path.size() + 1);
        l.used = 1;
        return;
    }
}

void drop_link(const std::string& path) {
    for (auto& l : links)
        if (l.used && path == l.path) l.used = 0;
}

void give_back_lines() {
    for (auto& r : raws) {
        if (!r.used) continue;
        tcsetattr(r.fd, TCSANOW, &r.saved);
        r.used = 0;
    }
    for (auto& l : links) {
        if (!l.used) continue;
        ::unlink(l.path);
        l.used = 0;
    }
}

// --- what a backend does unless it says otherwise ------------------------------------------

void backend::close(port_state& p) { close_fd(p.line); }

short backend::input_ended(port_state& p, short) {
    lost(p);
    return POLLHUP;
}

bool backend::carrier(port_state& p, short) { return p.line >= 0 && !p.ended; }

void backend::drain(port_state& p) {
    if (!is_socket(p.line)) return;
    // A local socket hands the bytes to the peer as they are written: they are sent. (Its queue
    // counts what the peer has not read yet, which is the peer's business.)
    int domain = 0;
    socklen_t len = sizeof domain;
    if (getsockopt(p.line, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX) return;
    // Waits until the peer has taken what was sent, as long as the connection stands.
    for (int i = 0; i < 500; ++i) {
        int queued = 0;
        if (ioctl(p.line, TIOCOUTQ, &queued) != 0 || queued == 0) break;
        struct pollfd pf = {p.line, 0, 0};
        if (::poll(&pf, 1, 10) > 0 && (pf.revents & (POLLHUP | POLLERR))) break;
    }
}

int backend::wait_on(port_state& p, bool carrier, std::vector<pollfd>& fds) {
    if (!carrier || p.line < 0) return modem_poll_ms;
    fds.push_back({p.line, POLLIN, 0});
    return wait_step_ms(p);
}

std::unique_ptr<backend> make_backend(kind k) {
    switch (k) {
    case kind::serial: return make_serial();
    case kind::pty: return make_pty();
    case kind::tcp_listen: return make_tcp_listen();
    case kind::tcp_connect: return make_tcp_connect();
    case kind::stdio: return make_stdio();
    case kind::fd: return make_fd();
    }
    return make_stdio();
}

}  // namespace fossil_driver::detail
