// The `tcp-listen HOST:PORT` line: one caller at a time on a listening socket, others turned away.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
        for (;;) {
            struct pollfd pf = {listener_, POLLIN, 0};
            if (::poll(&pf, 1, 0) <= 0) return;
            int c = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) return;
            if (p.line >= 0 || !p.dtr) {
                ::close(c);
                continue;
            }
            set_no_delay(c);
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
        close_fd(p.line);
        p.ended = true;
    }
    void hang_up(port_state& p) override { lost(p); }

private:
    int listener_ = -1;
};

}  // namespace

std::unique_ptr<backend> make_tcp_listen() { return std::make_unique<tcp_listen_line>(); }

}  // namespace fossil_driver::detail
