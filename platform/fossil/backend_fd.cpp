// The `fd N` line: a connection the box hands to the door as an open descriptor (a socket).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fossil/port.hpp"

namespace fossil_driver::detail {

namespace {

class fd_line final : public backend {
public:
    bool open(port_state& p) override {
        int fd = std::atoi(p.cfg.target.c_str());
        if (fcntl(fd, F_GETFD) < 0) {
            p.error = "descriptor " + p.cfg.target + ": " + std::strerror(errno);
            return false;
        }
        p.line = fd;
        telnet_greeting(p);  // harmless on a socket the box has already talked telnet on
        return true;
    }

    // The descriptor stays the box's when the port is released.
    void close(port_state&) override {}

    void hang_up(port_state& p) override {
        if (p.line >= 0) {
            ::shutdown(p.line, SHUT_RDWR);
            ::close(p.line);
        }
        p.line = -1;
        p.ended = true;
    }
};

}  // namespace

std::unique_ptr<backend> make_fd() { return std::make_unique<fd_line>(); }

}  // namespace fossil_driver::detail
