// Boxes for the node bridge tests: a mailbox directory, its kernel, its bridge, and the lines between boxes.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "formats/frame.hpp"
#include "tests/support/free_port.hpp"
#include "tests/kernel/kernel_process.hpp"
#include "tests/support/child.hpp"
#include "tests/support/test_support.hpp"

namespace bridge_testing {

using namespace std::chrono_literals;
using board_testing::eventually;
using board_testing::resident_kernel;

// Where a tool lives, or nothing. In CI a missing tool fails the test; elsewhere it skips.
inline std::optional<std::string> tool(const std::string& name) {
    std::string cmd = "command -v " + name + " 2>/dev/null";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    char buf[4096] = {};
    std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (out.empty()) return std::nullopt;
    return out;
}
#define REQUIRE_TOOL(name, path)                                          \
    auto path = ::bridge_testing::tool(name);                             \
    if (!path) {                                                          \
        if (std::getenv("CI")) FAIL() << name " is needed for this test"; \
        GTEST_SKIP() << name " is not installed";                         \
    }

// A copy of a box's board, read through the box's memory as any program on the box reads it.
inline std::optional<formats::older::message_typ> board_of(const std::filesystem::path& mailbox) {
    memory::release();
    auto* b = board_testing::attach_board(mailbox);
    std::optional<formats::older::message_typ> copy;
    if (b) {
        copy.emplace();
        std::memcpy(&*copy, b, sizeof *b);
    }
    memory::release();
    return copy;
}

// The bridge as a test child; its event lines, on its standard error, are kept in a file of
// their own so that they can be told apart from the screen and read at any time.
class bridge_process : public test_support::child {
public:
    bridge_process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, bool keyboard,
                   const std::filesystem::path& errors)
        : child("nodebridge", args, env, {}, keyboard ? std::filesystem::path() : "/dev/null", errors), errors_(errors) {
    }
    std::string err() const { return test_support::read_text(errors_); }

private:
    std::filesystem::path errors_;
};

// One box: its mailbox directory, its resident kernel, and (once started) its bridge.
class box {
public:
    explicit box(const std::filesystem::path& dir) : dir_(dir) {
        std::filesystem::create_directories(dir_ / "mail");
        kernel_ = std::make_unique<resident_kernel>(dir_);
    }
    const std::filesystem::path& dir() const { return dir_; }
    resident_kernel& kernel() { return *kernel_; }
    int kernel_command(const std::vector<std::string>& args) { return kernel_->command(args).exit_code; }

    // Starts the bridge with the ports as FOSSIL port numbers and a backend setting for each.
    void start_bridge(const std::vector<std::pair<int, std::string>>& ports, std::map<std::string, std::string> env = {},
                      bool keyboard = false) {
        // No ports: the two zeros of a bridge that only empties the bridge slot.
        std::vector<std::string> args{ports.empty() ? "00" : std::to_string(ports.size())};
        for (const auto& [n, setting] : ports) {
            args.push_back(std::to_string(n));
            env["ORBIT_COM" + std::to_string(n + 1)] = setting;
        }
        args.push_back(dir_.string());
        if (ports.empty()) args.push_back("x");
        bridge_ = std::make_unique<bridge_process>(args, env, keyboard,
                                                   dir_ / ("bridge-" + std::to_string(started_++) + ".err"));
        if (!bridge_->read_until("Ende mit ESC") || !bridge_->running())
            throw std::runtime_error("the bridge did not start: " + bridge_->output() + bridge_->err());
    }
    bridge_process& bridge() { return *bridge_; }
    // Until the bridge has told `text` (an event line on its standard error) `times` times.
    bool told(const std::string& text, std::size_t times = 1, std::chrono::milliseconds limit = 20000ms) {
        return eventually([&] { return count(bridge_->err(), text) >= times; }, limit);
    }
    std::size_t told_count(const std::string& text) { return count(bridge_->err(), text); }
    static std::size_t count(const std::string& in, const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++n;
        return n;
    }

    formats::older::message_typ board() const {
        auto b = board_of(dir_);
        if (!b) throw std::runtime_error("no board on " + dir_.string());
        return *b;
    }

private:
    std::filesystem::path dir_;
    std::unique_ptr<resident_kernel> kernel_;
    std::unique_ptr<bridge_process> bridge_;
    int started_ = 0;
};

// A null-modem pair of pseudo-terminals made by socat; each box opens one end as its serial line.
class null_modem {
public:
    null_modem(const std::string& socat, const std::filesystem::path& a, const std::filesystem::path& b,
               const std::filesystem::path& logs)
        : a_(a), b_(b), errors_(logs / ("socat-" + a.filename().string() + ".err")),
          socat_(socat, {"pty,link=" + a.string() + ",raw,echo=0", "pty,link=" + b.string() + ",raw,echo=0"}, {}, {},
                 "/dev/null", errors_) {
        if (!eventually([&] { return std::filesystem::exists(a) && std::filesystem::exists(b); }))
            throw std::runtime_error("socat made no pseudo-terminals: " + test_support::read_text(errors_));
    }
    std::string end_a() const { return "serial " + a_.string(); }
    std::string end_b() const { return "serial " + b_.string(); }

private:
    std::filesystem::path a_, b_;
    std::filesystem::path errors_;
    test_support::child socat_;
};

// The far side of a bridge port's pseudo-terminal, opened raw and without waiting, once the
// bridge has made it. Kept from the programs a test starts, so that closing it hangs up.
inline int open_line_end(const std::filesystem::path& link) {
    if (!eventually([&] { return std::filesystem::exists(link); }))
        throw std::runtime_error("no line at " + link.string());
    const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + link.string());
    termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// The test's own end of a line: the far side of a bridge port's pseudo-terminal.
class line_end {
public:
    explicit line_end(const std::filesystem::path& link) : fd_(open_line_end(link)) {}
    ~line_end() {
        if (fd_ >= 0) ::close(fd_);
    }
    line_end(const line_end&) = delete;
    line_end& operator=(const line_end&) = delete;

    void write(const void* data, std::size_t n) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        while (n > 0) {
            ssize_t w = ::write(fd_, p, n);
            if (w > 0) {
                p += w;
                n -= static_cast<std::size_t>(w);
            } else {
                pollfd pf{fd_, POLLOUT, 0};
                ::poll(&pf, 1, 50);
            }
        }
    }
    // Collects what arrives until there are `n` bytes or the time is up.
    bool read_bytes(std::size_t n, std::chrono::milliseconds limit = 10000ms) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (got.size() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            pump(20);
        }
        return true;
    }
    void read_for(std::chrono::milliseconds span) {
        auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) pump(20);
    }
    std::vector<std::uint8_t> got;

private:
    void pump(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) > 0 && (p.revents & POLLIN)) {
            std::uint8_t buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) got.insert(got.end(), buf, buf + n);
        }
    }
    int fd_ = -1;
};

// A frame as a box sends it; strings are set as given (CP437), their length bytes may be forced.
inline formats::frame_typ make_frame(const std::string& suser, const std::string& euser, const std::string& data,
                                     std::uint8_t typ = formats::t_mes) {
    formats::frame_typ f;
    std::memset(&f, 0, sizeof f);
    f.slot.typ = typ;
    f.slot.suser = suser;
    f.slot.euser = euser;
    f.slot.from_line = 3;
    f.slot.to_line = 2;
    f.slot.data = data;
    return f;
}

// A frame's bytes without the stamp a box puts behind the sender's text of the frames it sends
// first (the last 12 bytes of that field, when its text leaves room for them).
inline std::vector<std::uint8_t> unstamped(std::vector<std::uint8_t> f) {
    constexpr std::size_t stamp = 12, chars = 2, room = 160;
    if (f.size() > chars + room && f[1] <= room - stamp) std::fill_n(f.begin() + chars + room - stamp, stamp, 0);
    return f;
}

using test_support::free_tcp_port;

}  // namespace bridge_testing
