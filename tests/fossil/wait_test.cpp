// The driver's wait on several ports at once, over each kind of line that needs no hardware.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/console/console.hpp"
#include "platform/fossil/fossil_driver.hpp"
#include "tests/fossil/line_pair.hpp"
#include "tests/fossil/driver_call.hpp"
#include "tests/fossil/peers.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using fossil_driver::regs;

const bool detached = [] {
    console::detach_from_stdio();
    return true;
}();

using fossil_test::call;
using fossil_test::carrier;

// One line and its far end in the test's hands: bytes written there arrive on the port; `leave`
// takes the far end away, which is the carrier going.
struct line {
    int port = -1;
    int far = -1;
    std::function<void()> leave;
    virtual ~line() = default;
};

struct fd_line : line {
    fossil_test::line_pair pair;
    explicit fd_line(int com) : pair(com) {
        port = com - 1;
        far = pair.caller_fd();
        leave = [this] { pair.hang_up(); };
    }
};

struct pty_line : line {
    test_support::temp_dir dir;
    explicit pty_line(int com) {
        port = com - 1;
        const std::string path = (dir / "line").string();
        setenv(("ORBIT_COM" + std::to_string(com)).c_str(), ("pty " + path).c_str(), 1);
        call(port, 0x04);
        far = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        leave = [this] {
            ::close(far);
            far = -1;
        };
    }
    ~pty_line() override {
        if (far >= 0) ::close(far);
        call(port, 0x05);
    }
};

struct tcp_line : line {
    explicit tcp_line(int com) {
        port = com - 1;
        const int tcp = fossil_peers::free_tcp_port();
        setenv(("ORBIT_COM" + std::to_string(com)).c_str(), ("tcp-listen 127.0.0.1:" + std::to_string(tcp)).c_str(), 1);
        call(port, 0x04);
        far = fossil_peers::connect_local(tcp);
        leave = [this] {
            ::shutdown(far, SHUT_RDWR);
            ::close(far);
            far = -1;
        };
    }
    ~tcp_line() override {
        if (far >= 0) ::close(far);
        call(port, 0x05);
    }
};

struct kind_case {
    const char* name;
    std::function<std::unique_ptr<line>(int com)> make;
};

void PrintTo(const kind_case& c, std::ostream* os) { *os << c.name; }

class fossil_wait : public ::testing::TestWithParam<kind_case> {};

// The carrier as the test set it up is there before the waits begin.
std::unique_ptr<line> ready_line(int com) {
    auto l = fossil_wait::GetParam().make(com);
    EXPECT_GE(l->far, 0);
    test_support::wait_until([&] { return carrier(l->port); });
    EXPECT_TRUE(carrier(l->port));
    return l;
}

double seconds_since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

TEST_P(fossil_wait, sleeps_until_a_byte_arrives_and_times_out_without_one) {
    auto a = ready_line(21);
    auto b = ready_line(22);
    const std::vector<int> both{a->port, b->port};

    // Nothing comes: the time runs out, and not before it.
    auto t0 = clock_type::now();
    auto w = fossil_driver::wait_for_input(both, 300, false);
    EXPECT_TRUE(w.timed_out());
    EXPECT_GE(seconds_since(t0), 0.29);

    // A byte on the second line, while the wait sleeps with a long time left.
    std::thread writer([&] {
        std::this_thread::sleep_for(200ms);
        fossil_peers::write_str(b->far, "xy");
    });
    t0 = clock_type::now();
    w = fossil_driver::wait_for_input(both, 30000, false);
    writer.join();
    EXPECT_LT(seconds_since(t0), 20.0);
    EXPECT_EQ(w.ports, std::vector<int>{b->port});
    EXPECT_FALSE(w.key);
    // The wait took nothing away; what the driver already holds counts at once.
    EXPECT_EQ(call(b->port, 0x02).al(), 'x');
    test_support::wait_until([&] { return call(b->port, 0x0C).ax != 0xFFFF; });
    w = fossil_driver::wait_for_input(both, 30000, false);
    EXPECT_EQ(w.ports, std::vector<int>{b->port});
    EXPECT_EQ(call(b->port, 0x02).al(), 'y');
    EXPECT_TRUE(fossil_driver::wait_for_input(both, 0, false).timed_out());

    // The far end going away is the carrier going: that wakes the wait too.
    std::thread leaver([&] {
        std::this_thread::sleep_for(200ms);
        a->leave();
    });
    t0 = clock_type::now();
    w = fossil_driver::wait_for_input(both, 30000, false);
    leaver.join();
    EXPECT_LT(seconds_since(t0), 20.0);
    EXPECT_EQ(w.ports, std::vector<int>{a->port});
    EXPECT_FALSE(carrier(a->port));
}

INSTANTIATE_TEST_SUITE_P(
    kinds, fossil_wait,
    ::testing::Values(kind_case{"fd", [](int com) -> std::unique_ptr<line> { return std::make_unique<fd_line>(com); }},
                      kind_case{"pty", [](int com) -> std::unique_ptr<line> { return std::make_unique<pty_line>(com); }},
                      kind_case{"tcp_listen",
                                [](int com) -> std::unique_ptr<line> { return std::make_unique<tcp_line>(com); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A character cut between two reads is no input yet: the door sees it only when it is whole.
TEST(fossil_wait_utf8, half_a_character_does_not_end_the_wait) {
    fossil_test::line_pair pair(23, "utf8");
    const int port = 22;
    call(port, 0x04);
    fossil_peers::write_str(pair.caller_fd(), "\xc3");
    EXPECT_TRUE(fossil_driver::wait_for_input({port}, 300, false).timed_out());
    fossil_peers::write_str(pair.caller_fd(), "\xa4");
    auto w = fossil_driver::wait_for_input({port}, 30000, false);
    EXPECT_EQ(w.ports, std::vector<int>{port});
    EXPECT_EQ(call(port, 0x02).al(), 0x84);  // ä in code page 437
}

}  // namespace
