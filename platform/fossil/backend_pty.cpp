// The `pty PATH` line: a new pseudo-terminal pair, its terminal side linked at PATH for a
// terminal program to open; the carrier is a terminal having it open.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fossil/port.hpp"

namespace fossil_driver::detail {

namespace {

class pty_line final : public backend {
public:
    bool open(port_state& p) override {
        int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
            if (m >= 0) ::close(m);
            p.error = std::string("pseudo-terminal: ") + std::strerror(errno);
            return false;
        }
        const char* name = ptsname(m);
        // A terminal program on the far side gets the bytes as they are, and its keys come
        // unchanged. Settings made through this side hold for the terminal side.
        termios t{};
        if (tcgetattr(m, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(m, TCSANOW, &t);
        }
        // Opening the terminal side once makes this side report a hang-up for as long as nobody
        // has it open, which is how the carrier is seen.
        int s = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (s >= 0) ::close(s);
        // An existing link is replaced; anything else at the path is left alone.
        struct stat st {};
        if (lstat(p.cfg.target.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                ::close(m);
                p.error = p.cfg.target + ": exists and is not a link";
                return false;
            }
            ::unlink(p.cfg.target.c_str());
        }
        if (!name || ::symlink(name, p.cfg.target.c_str()) != 0) {
            p.error = p.cfg.target + ": " + std::strerror(errno);
            ::close(m);
            return false;
        }
        link_ = p.cfg.target;
        keep_link(link_);
        p.line = m;
        return true;
    }

    void close(port_state& p) override {
        close_fd(p.line);
        remove_link();
    }

    // The far side gone (EIO) is no carrier, until a terminal opens it again.
    short input_ended(port_state&, short) override { return POLLHUP; }
    bool carrier(port_state& p, short seen) override { return p.line >= 0 && !(seen & POLLHUP); }

    // Nobody has the terminal open: nothing is kept for the next terminal.
    bool sends_only_with_carrier() const override { return true; }
    void send_failed(port_state&) override {}

    void hang_up(port_state& p) override {
        close_fd(p.line);
        remove_link();
    }
    void raise_dtr(port_state& p) override {
        if (p.line < 0) open(p);
    }
    void drain(port_state& p) override { tcdrain(p.line); }

private:
    void remove_link() {
        if (!link_.empty()) {
            ::unlink(link_.c_str());
            drop_link(link_);
        }
        link_.clear();
    }
    std::string link_;
};

}  // namespace

std::unique_ptr<backend> make_pty() { return std::make_unique<pty_line>(); }

}  // namespace fossil_driver::detail
