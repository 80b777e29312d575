// The `tcp-connect HOST:PORT` line: the door dials out; DTR lowered hangs up, raised dials again.
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fossil/port.hpp"

namespace fossil_driver::detail {

namespace {

class tcp_connect_line final : public backend {
public:
    // The first connection is the line's opening: when nobody answers, the line cannot be
    // opened, as a device that is not there. Later, a refused or failed connection leaves the
    // port without a carrier, as a modem that got no answer, and DTR raised dials again.
    bool open(port_state& p) override {
        dial(p);
        return p.line >= 0;
    }

    void lost(port_state& p) override {
        close_fd(p.line);
        p.ended = true;
    }
    void hang_up(port_state& p) override { lost(p); }
    void raise_dtr(port_state& p) override {
        if (p.line < 0) dial(p);
    }

private:
    static void dial(port_state& p) {
        addrinfo* res = resolve(p, false);
        if (!res) return;
        for (addrinfo* a = res; a; a = a->ai_next) {
            int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) continue;
            if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
                set_no_delay(fd);
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
                p.line = fd;
                p.ended = false;
                break;
            }
            p.error = p.cfg.target + ": " + std::strerror(errno);
            ::close(fd);
        }
        freeaddrinfo(res);
        if (p.line >= 0) telnet_greeting(p);
    }
};

}  // namespace

std::unique_ptr<backend> make_tcp_connect() { return std::make_unique<tcp_connect_line>(); }

}  // namespace fossil_driver::detail
