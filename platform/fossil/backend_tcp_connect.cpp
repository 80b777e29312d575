// The `tcp-connect HOST:PORT` line: the program dials out; DTR lowered hangs up, raised dials
// again. On a link (serve_lines_as link) the line dials by itself until the peer answers.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

#include "platform/wait_clock/wait_clock.hpp"
#include "platform/fossil/port.hpp"

namespace fossil_driver::detail {

namespace {

constexpr std::int64_t first_retry_ms = 1000, last_retry_ms = 60000;

class tcp_connect_line final : public backend {
public:
    // A door's first connection is the line's opening: when nobody answers, the line cannot be
    // opened, as a device that is not there. Later, a refused or failed connection leaves the
    // port without a carrier, as a modem that got no answer, and DTR raised dials again. A
    // link's line is open at once and dials in the background.
    bool open(port_state& p) override {
        if (lines_used() == line_use::link) {
            addrinfo* res = resolve(p, false);
            if (!res) return false;
            freeaddrinfo(res);
            next_try_ms_ = 0;
            retry_ms_ = first_retry_ms;
            take_callers(p);
            return true;
        }
        dial(p);
        return p.line >= 0;
    }

    void close(port_state& p) override {
        close_fd(p.line);
        close_fd(pending_);
    }

    // A link dials when its time has come, and takes a call that went through.
    void take_callers(port_state& p) override {
        if (lines_used() != line_use::link || p.line >= 0 || !p.dtr) return;
        if (pending_ >= 0) {
            struct pollfd pf = {pending_, POLLOUT, 0};
            if (::poll(&pf, 1, 0) <= 0) return;
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(pending_, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0 || !(pf.revents & POLLOUT)) {
                if (!failed_told_)
                    tell(p, p.cfg.target + ": " + std::strerror(err ? err : ECONNREFUSED) + ", dialling again");
                failed_told_ = true;
                close_fd(pending_);
                schedule();
                return;
            }
            tune_connection(pending_);
            p.line = pending_;
            pending_ = -1;
            p.ended = false;
            retry_ms_ = first_retry_ms;
            failed_told_ = false;
            telnet_greeting(p);
            return;
        }
        if (wait_clock::now_ms() < next_try_ms_) return;
        start_dial(p);
    }

    int wait_on(port_state& p, bool carrier, std::vector<pollfd>& fds) override {
        if (lines_used() != line_use::link) return backend::wait_on(p, carrier, fds);
        if (p.line >= 0) {
            fds.push_back({p.line, POLLIN, 0});
            return -1;
        }
        if (pending_ >= 0) {
            fds.push_back({pending_, POLLOUT, 0});
            return -1;
        }
        return static_cast<int>(std::max<std::int64_t>(next_try_ms_ - wait_clock::now_ms(), 0));
    }

    void lost(port_state& p) override {
        close_fd(p.line);
        p.ended = true;
        if (lines_used() == line_use::link) schedule();
    }
    void hang_up(port_state& p) override {
        close_fd(p.line);
        close_fd(pending_);
        p.ended = true;
    }
    void raise_dtr(port_state& p) override {
        if (lines_used() == line_use::link) {
            next_try_ms_ = 0;
            take_callers(p);
        } else if (p.line < 0) {
            dial(p);
        }
    }

private:
    // The next try: the wait doubles up to a minute, with a fifth of it drawn at random, so
    // that boxes cut off together do not all call back at the same moment.
    void schedule() {
        static std::minstd_rand jitter{static_cast<unsigned>(::getpid() ^ ::time(nullptr))};
        const std::int64_t spread = retry_ms_ / 5;
        const std::int64_t wait = retry_ms_ - spread / 2 + static_cast<std::int64_t>(jitter() % (spread + 1));
        next_try_ms_ = wait_clock::now_ms() + wait;
        retry_ms_ = std::min(retry_ms_ * 2, last_retry_ms);
    }

    void start_dial(port_state& p) {
        addrinfo* res = resolve(p, false);
        if (!res) {
            schedule();
            return;
        }
        for (addrinfo* a = res; a; a = a->ai_next) {
            int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
            if (fd < 0) continue;
            if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS) {
                pending_ = fd;
                break;
            }
            ::close(fd);
        }
        freeaddrinfo(res);
        if (pending_ < 0) {
            schedule();
            return;
        }
        take_callers(p);  // a local peer answers at once
    }

    static void dial(port_state& p) {
        addrinfo* res = resolve(p, false);
        if (!res) return;
        for (addrinfo* a = res; a; a = a->ai_next) {
            int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) continue;
            if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
                tune_connection(fd);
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

    int pending_ = -1;
    std::int64_t next_try_ms_ = 0;
    std::int64_t retry_ms_ = first_retry_ms;
    bool failed_told_ = false;
};

}  // namespace

std::unique_ptr<backend> make_tcp_connect() { return std::make_unique<tcp_connect_line>(); }

}  // namespace fossil_driver::detail
