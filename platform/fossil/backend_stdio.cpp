// The `stdio` line: the caller sits on standard input and output (a door run by a script or an
// inetd-style service); standard input ending is the caller going away.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/console/console.hpp"
#include "platform/fossil/port.hpp"

namespace fossil_driver::detail {

namespace {

class stdio_line final : public backend {
public:
    bool open(port_state& p) override {
        console::detach_from_stdio();
        p.line = 0;
        p.out = 1;
        if (isatty(0) && tcgetattr(0, &saved_) == 0) {
            termios t = saved_;
            cfmakeraw(&t);
            if (tcsetattr(0, TCSANOW, &t) == 0) {
                raw_ = true;
                keep_raw(0, &saved_);
            }
        }
        return true;
    }

    void close(port_state&) override { restore(); }

    // A scripted caller's last keys still count after its input has ended.
    bool carrier(port_state& p, short) override { return p.line >= 0 && (!p.ended || !p.input.empty()); }

    void hang_up(port_state& p) override {
        if (p.ended && p.line < 0) return;
        restore();
        // The caller's ends of the line are closed, so the peer sees the end; the descriptors
        // stay taken so nothing else lands on them.
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::close(null);
        }
        p.line = -1;
        p.out = -1;
        p.ended = true;
    }

private:
    void restore() {
        if (raw_) tcsetattr(0, TCSANOW, &saved_);
        if (raw_) drop_raw(0);
        raw_ = false;
    }
    bool raw_ = false;
    termios saved_{};
};

}  // namespace

std::unique_ptr<backend> make_stdio() { return std::make_unique<stdio_line>(); }

}  // namespace fossil_driver::detail
