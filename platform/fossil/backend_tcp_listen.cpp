// The `tcp-listen HOST:PORT` line: one caller at a time on a listening socket, others turned away.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/fossil/port.hpp"

namespace fossil_driver::detail {

namespace {

class tcp_listen_line final : public backend {
public:
    bool open(port_state& p) override {
        addrinfo* res = resolve(p, true);
        if (!res) return false;
        int fd = -1;
        for (addrinfo* a = res; a; a = a->ai_next) {
            fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) continue;
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 4) == 0) break;
            p.error = p.cfg.target + ": " + std::strerror(errno);
            ::close(fd);
            fd = -1;
        }
        freeaddrinfo(res);
        if (fd < 0) return false;
        listener_ = fd;
        return true;
    }

    void close(port_state& p) override {
        close_fd(p.line);
        close_fd(pending_);
        close_fd(listener_);
    }

    void take_callers(port_state& p) override {
        if (listener_ < 0) return;
        // A connection that is gone is seen gone by the program before the next one begins: a
        // door's caller before anyone else gets the line, a link's end before the peer's next
        // bytes, so that nothing read on one connection is taken as the start of the next.
        if (p.loss_unseen) return;
        if (pending_ >= 0) {
            attach(p, pending_);
            pending_ = -1;
        }
        for (;;) {
            struct pollfd pf = {listener_, POLLIN, 0};
            if (::poll(&pf, 1, 0) <= 0) return;
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            int c = ::accept4(listener_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) return;
            if (!allowed(p, from)) {
                tell(p, "refused " + address_text(from));
                ::close(c);
                continue;
            }
            const bool held = p.line >= 0;
            if (!p.dtr || (held && lines_used() == line_use::door)) {
                ::close(c);
                continue;
            }
            if (held) {
                // A link's newer connection is the peer calling again: the one held is given up,
                // and the new one waits until the program has seen the old one end.
                close_fd(p.line);
                p.loss_unseen = true;
                p.ended = true;
                close_fd(pending_);
                pending_ = c;
                return;
            }
            attach(p, c);
        }
    }

    // A caller coming is the carrier coming: the listening socket wakes the wait for it.
    int wait_on(port_state& p, bool carrier, std::vector<pollfd>& fds) override {
        if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
        if (carrier && p.line >= 0) fds.push_back({p.line, POLLIN, 0});
        return -1;
    }

    void lost(port_state& p) override {
        if (p.line >= 0) p.loss_unseen = true;
        close_fd(p.line);
        p.ended = true;
    }
    void hang_up(port_state& p) override {
        close_fd(p.line);
        p.ended = true;
    }

private:
    static void attach(port_state& p, int c) {
        tune_connection(c);
        p.line = c;
        p.ended = false;
        telnet_greeting(p);
    }

    static bool allowed(const port_state& p, const sockaddr_storage& from) {
        if (p.cfg.allow.empty()) return true;
        std::uint8_t addr[16] = {};
        if (from.ss_family == AF_INET) {
            addr[10] = addr[11] = 0xFF;
            std::memcpy(addr + 12, &reinterpret_cast<const sockaddr_in&>(from).sin_addr, 4);
        } else if (from.ss_family == AF_INET6) {
            std::memcpy(addr, &reinterpret_cast<const sockaddr_in6&>(from).sin6_addr, 16);
        } else {
            return false;
        }
        for (const std::string& a : p.cfg.allow) {
            std::uint8_t want[16];
            int bits = 0;
            if (!parse_prefix(a, want, bits)) continue;
            int i = 0;
            for (; bits >= 8; bits -= 8, ++i)
                if (addr[i] != want[i]) break;
            if (bits >= 8) continue;
            const std::uint8_t mask = static_cast<std::uint8_t>(0xFF00 >> bits);
            if (bits == 0 || (addr[i] & mask) == (want[i] & mask)) return true;
        }
        return false;
    }
    static std::string address_text(const sockaddr_storage& from) {
        char text[INET6_ADDRSTRLEN] = "?";
        if (from.ss_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(from).sin_addr, text, sizeof text);
        else if (from.ss_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(from).sin6_addr, text, sizeof text);
        return text;
    }
    int listener_ = -1;
    int pending_ = -1;  // a link's newer connection, taken up once the program has seen the old one end
};

}  // namespace

std::unique_ptr<backend> make_tcp_listen() { return std::make_unique<tcp_listen_line>(); }

}  // namespace fossil_driver::detail
