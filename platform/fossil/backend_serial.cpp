// The `serial DEVICE` line: a terminal device, with its modem lines when it has them.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/wait_clock/wait_clock.hpp"
#include "platform/fossil/port.hpp"

namespace fossil_driver::detail {

namespace {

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

// Carrier from the carrier detect line where there is one; a line without modem lines (a
// pseudo-terminal) counts its far side being open. DTR lowered drops the DTR line, or closes a
// line without one, which is opened again when DTR rises.
class serial_line final : public backend {
public:
    bool open(port_state& p) override {
        int fd = ::open(p.cfg.target.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            p.error = p.cfg.target + ": " + std::strerror(errno);
            return false;
        }
        if (!isatty(fd)) {
            ::close(fd);
            p.error = p.cfg.target + ": not a terminal line";
            return false;
        }
        p.line = fd;
        int bits = 0;
        modem_lines_ = ioctl(fd, TIOCMGET, &bits) == 0;
        apply_line_settings(p);
        if (modem_lines_) set_dtr_line(p, true);
        return true;
    }

    // A link whose device went away (the far end of a pseudo-terminal pair gone, and a new pair
    // made at the same path) is opened again once the path names another device, looked at
    // twice a second while the line has no carrier.
    void take_callers(port_state& p) override {
        if (lines_used() != line_use::link || !lost_) return;
        const std::int64_t now = wait_clock::now_ms();
        if (now - looked_ms_ < 500 && !wait_clock::is_manual()) return;
        looked_ms_ = now;
        struct stat at {
        }, held{};
        if (::stat(p.cfg.target.c_str(), &at) != 0) return;
        if (p.line >= 0 && fstat(p.line, &held) == 0 && held.st_rdev == at.st_rdev && held.st_ino == at.st_ino) return;
        const int old = p.line;
        p.line = -1;
        if (!open(p)) {
            p.line = old;
            return;
        }
        if (old >= 0) ::close(old);
        lost_ = false;
        p.ended = false;
        telnet_greeting(p);
    }

    int wait_on(port_state& p, bool carrier, std::vector<pollfd>& fds) override {
        const int step = backend::wait_on(p, carrier, fds);
        return lost_ && lines_used() == line_use::link ? 500 : step;
    }

    short input_ended(port_state&, short seen) override {
        // A modem line keeps its carrier line to say whether the caller is there.
        return modem_lines_ ? seen : static_cast<short>(POLLHUP);
    }

    bool carrier(port_state& p, short seen) override {
        if (p.line < 0) return false;
        if (modem_lines_) {
            int bits = 0;
            if (ioctl(p.line, TIOCMGET, &bits) != 0) return false;
            return bits & TIOCM_CD;
        }
        lost_ = (seen & POLLHUP) != 0;
        return !lost_;
    }

    void send_failed(port_state&) override {}  // a terminal line holds bytes back, it does not end

    bool gone_while_held(port_state& p) override {
        // A modem that dropped its carrier while the line held the output back ends the wait.
        int bits = 0;
        return modem_lines_ && ioctl(p.line, TIOCMGET, &bits) == 0 && !(bits & TIOCM_CD);
    }

    void hang_up(port_state& p) override {
        if (modem_lines_) set_dtr_line(p, false);
        else close_fd(p.line);
    }

    void raise_dtr(port_state& p) override {
        if (p.line < 0) open(p);
        else if (modem_lines_) set_dtr_line(p, true);
    }

    void apply_line_settings(port_state& p) override {
        if (p.line < 0) return;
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

    bool output_waiting(port_state& p) override {
        int queued = 0;
        return p.line >= 0 && ioctl(p.line, TIOCOUTQ, &queued) == 0 && queued > 0;
    }

    void drain(port_state& p) override { tcdrain(p.line); }
    void purge_input(port_state& p) override {
        if (p.line >= 0) tcflush(p.line, TCIFLUSH);
    }
    void purge_output(port_state& p) override {
        if (p.line >= 0) tcflush(p.line, TCOFLUSH);
    }
    int wait_step_ms(port_state&) override { return modem_lines_ ? modem_poll_ms : -1; }

private:
    static void set_dtr_line(port_state& p, bool up) {
        int dtr = TIOCM_DTR;
        ioctl(p.line, up ? TIOCMBIS : TIOCMBIC, &dtr);
    }
    bool modem_lines_ = false;
    bool lost_ = false;
    std::int64_t looked_ms_ = 0;
};

}  // namespace

std::unique_ptr<backend> make_serial() { return std::make_unique<serial_line>(); }

}  // namespace fossil_driver::detail
