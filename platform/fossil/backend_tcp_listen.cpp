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
        close_fd(listener_);
    }

    void take_callers(port_state& p) override {
        if (listener_ < 0) return;
        // A door's caller who is gone is seen gone before anyone else gets the line.
        if (p.loss_unseen && lines_used() == line_use::door) return;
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
            // A link's newer connection is the peer calling again: the one held is given up.
            if (held) close_fd(p.line);
            tune_connection(c);
            p.line = c;
            p.ended = false;
            telnet_greeting(p);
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
};

}  // namespace

std::unique_ptr<backend> make_tcp_listen() { return std::make_unique<tcp_listen_line>(); }

}  // namespace fossil_driver::detail
