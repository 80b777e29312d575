// The driver's rings and its one wait, over real lines: TCP on loopback, a pseudo-terminal held
// open and never read, descriptors of the program's own, and the clock a test holds.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/wait_clock/wait_clock.hpp"
#include "platform/console/console.hpp"
#include "platform/fossil/fossil_driver.hpp"
#include "tests/fossil/driver_call.hpp"
#include "tests/fossil/preamble.hpp"
#include "tests/fossil/line_pair.hpp"
#include "tests/fossil/peers.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace fossil_test::preamble;

// A tcp-listen port with its caller connected from the test.
struct tcp_caller {
    int port;
    int far = -1;
    explicit tcp_caller(int com) : port(com - 1) {
        const int tcp = fossil_peers::free_tcp_port();
        setenv(("ORBIT_COM" + std::to_string(com)).c_str(), ("tcp-listen 127.0.0.1:" + std::to_string(tcp)).c_str(), 1);
        call(port, 0x04);
        far = fossil_peers::connect_local(tcp);
        for (int i = 0; i < 500 && !carrier(port); ++i) std::this_thread::sleep_for(10ms);
    }
    ~tcp_caller() {
        if (far >= 0) ::close(far);
        call(port, 0x05);
        unsetenv(("ORBIT_COM" + std::to_string(port + 1)).c_str());
    }
};

TEST(fossil_rings, output_reaches_the_line_while_the_program_makes_no_call) {
    ASSERT_TRUE(detached);
    tcp_caller line(31);
    ASSERT_TRUE(carrier(line.port));
    std::string text;
    for (int i = 0; i < 3000; ++i) text += static_cast<char>('a' + i % 26);
    for (char c : text) call(line.port, 0x01, static_cast<std::uint8_t>(c));
    // No call follows: the ring goes out by itself, whole and in order.
    EXPECT_EQ(fossil_peers::read_count(line.far, text.size(), 10000), text);
}

// One byte, and a frame's worth, handed over with either send function and no call after it:
// the emptying thread puts them on the line by itself, on every kind of line, again and again
// (the thread goes to sleep between bursts and is woken by the next).
TEST(fossil_rings, a_byte_sent_is_on_the_line_without_a_further_call) {
    ASSERT_TRUE(detached);
    tcp_caller tcp(36);
    ASSERT_TRUE(carrier(tcp.port));
    fossil_test::line_pair pair(37);
    call(pair.com() - 1, 0x04);
    struct line_case {
        const char* name;
        int port;
        int far;
    };
    const line_case lines[] = {{"tcp-listen", tcp.port, tcp.far}, {"fd", pair.com() - 1, pair.caller_fd()}};
    const std::uint8_t functions[] = {0x01, 0x0B};
    for (const auto& l : lines)
        for (std::uint8_t fn : functions)
            for (std::size_t size : {std::size_t{1}, std::size_t{582}, std::size_t{1}}) {
                std::string text;
                for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('A' + (i + fn) % 26);
                for (char c : text) {
                    const auto r = call(l.port, fn, static_cast<std::uint8_t>(c));
                    if (fn == 0x0B) {
                        ASSERT_EQ(r.ax, 1) << l.name;
                    }
                }
                EXPECT_EQ(fossil_peers::read_count(l.far, text.size(), 10000), text)
                    << l.name << ", function " << int(fn) << ", " << size << " bytes";
            }
}

// The guard armed by an earlier burst that the program handed to the line itself still covers
// bytes queued after that, however the two fall against the guard's time: each round sends a
// burst, hands it over, sends a few bytes more and then makes no call; everything reaches the
// line, in order. Rounds follow one another at once, so the later bytes fall at every point of
// a guard that is still running.
TEST(fossil_rings, bytes_queued_after_a_flush_go_out_without_a_further_call) {
    ASSERT_TRUE(detached);
    fossil_test::line_pair pair(38);
    const int port = pair.com() - 1;
    call(port, 0x04);
    for (int round = 0; round < 200; ++round) {
        const std::string burst = "burst " + std::to_string(round) + ";";
        const std::string tail = "tail " + std::to_string(round) + ";";
        for (char c : burst) ASSERT_EQ(call(port, 0x0B, static_cast<std::uint8_t>(c)).ax, 1);
        fossil_driver::send_now(port);
        for (char c : tail) ASSERT_EQ(call(port, 0x0B, static_cast<std::uint8_t>(c)).ax, 1);
        ASSERT_EQ(fossil_peers::read_count(pair.caller_fd(), burst.size() + tail.size(), 10000), burst + tail)
            << "round " << round;
    }
}

TEST(fossil_rings, a_full_receive_ring_holds_the_caller_back_and_loses_nothing) {
    tcp_caller line(32);
    ASSERT_TRUE(carrier(line.port));
    fcntl(line.far, F_SETFL, fcntl(line.far, F_GETFL) | O_NONBLOCK);
    int small = 16 * 1024;
    setsockopt(line.far, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // The caller sends until the line takes no more; the door looks at its status meanwhile but
    // takes nothing.
    std::string sent;
    std::uint32_t n = 0;
    const auto t0 = std::chrono::steady_clock::now();
    int stuck = 0;
    while (stuck < 50 && std::chrono::steady_clock::now() - t0 < 20s) {
        std::string chunk;
        for (int i = 0; i < 1024; ++i) chunk += static_cast<char>('0' + (n++ % 64));
        const ssize_t w = ::send(line.far, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (w > 0) {
            sent.append(chunk, 0, static_cast<std::size_t>(w));
            n -= static_cast<std::uint32_t>(chunk.size() - static_cast<std::size_t>(w));
            stuck = 0;
        } else {
            ++stuck;
            std::this_thread::sleep_for(2ms);
        }
        call(line.port, 0x03);
    }
    ASSERT_EQ(stuck, 50) << "the line kept taking bytes: the driver read without a bound";
    // What the kernel and the ring hold together is bounded, far below a flood's size.
    EXPECT_LT(sent.size(), 64u * 1024 * 1024);
    EXPECT_TRUE(call(line.port, 0x03).ah() & 0x01);
    // The door takes it all, in order, and the caller is let go on as it does.
    std::string got;
    while (got.size() < sent.size()) {
        if (!(call(line.port, 0x03).ah() & 0x01)) {
            auto w = fossil_driver::wait_for_input({line.port}, 5000, false);
            ASSERT_FALSE(w.timed_out());
            continue;
        }
        got += static_cast<char>(call(line.port, 0x02).al());
    }
    EXPECT_TRUE(got == sent);
}

TEST(fossil_rings, a_pty_nobody_reads_holds_only_its_own_port) {
    test_support::temp_dir dir;
    const std::string path = (dir / "line").string();
    setenv("ORBIT_COM33", ("pty " + path).c_str(), 1);
    const int stalled = 32;
    call(stalled, 0x04);
    // The terminal side is held open and never read.
    const int held = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    for (int i = 0; i < 500 && !carrier(stalled); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(carrier(stalled));
    // Sending without waiting stops being taken once the line and the ring are full.
    int taken = 0;
    for (int i = 0; i < 4 * 1024 * 1024; ++i) {
        if (call(stalled, 0x0B, 'x').ax != 1) break;
        ++taken;
    }
    EXPECT_LT(taken, 4 * 1024 * 1024);
    // The status says so too, once the line has taken its last bit of room.
    bool no_room = false;
    for (int i = 0; i < 1000 && !no_room; ++i) {
        while (call(stalled, 0x0B, 'x').ax == 1) {
        }
        no_room = !(call(stalled, 0x03).ah() & 0x20);
    }
    EXPECT_TRUE(no_room);
    // Another port is served as ever.
    tcp_caller other(34);
    ASSERT_TRUE(carrier(other.port));
    fossil_peers::write_str(other.far, "k");
    auto w = fossil_driver::wait_for_input({stalled, other.port}, 10000, false);
    EXPECT_EQ(w.ports, std::vector<int>{other.port});
    EXPECT_EQ(call(other.port, 0x02).al(), 'k');
    call(other.port, 0x01, 'o');
    EXPECT_EQ(fossil_peers::read_count(other.far, 1), "o");
    // Releasing the port with the ring full keeps the program a moment at most.
    const auto t0 = std::chrono::steady_clock::now();
    call(stalled, 0x05);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    ::close(held);
    unsetenv("ORBIT_COM33");
}

TEST(fossil_one_wait, a_descriptor_of_the_programs_own_ends_it_and_is_left_as_it_was) {
    fossil_test::line_pair line(35);
    const int port = 34;
    call(port, 0x04);
    const int ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(ev, 0);
    fossil_driver::wait_set what{{port}, false, {ev}};
    EXPECT_TRUE(fossil_driver::wait(what, 200).timed_out());
    std::thread signaller([&] {
        std::this_thread::sleep_for(100ms);
        const std::uint64_t one = 1;
        (void)!::write(ev, &one, sizeof one);
    });
    auto w = fossil_driver::wait(what, 30000);
    signaller.join();
    EXPECT_EQ(w.extra, std::vector<int>{ev});
    EXPECT_TRUE(w.ports.empty());
    // Still set: the wait only looked.
    std::uint64_t count = 0;
    EXPECT_EQ(::read(ev, &count, sizeof count), static_cast<ssize_t>(sizeof count));
    EXPECT_EQ(count, 1u);
    ::close(ev);
}

TEST(fossil_one_wait, runs_on_the_clock_a_test_holds) {
    fossil_test::line_pair line(36);
    const int port = 35;
    call(port, 0x04);
    wait_clock::use_manual(1000);
    // Nothing comes: the whole minute passes at once.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(fossil_driver::wait_for_input({port}, 60000, false).timed_out());
    EXPECT_EQ(wait_clock::now_ms(), 61000);
    // A caller's key set on the clock for 5 s on ends the wait then, whatever its limit.
    wait_clock::at_ms(66000, [&] { line.type("z"); });
    auto w = fossil_driver::wait_for_input({port}, -1, false);
    EXPECT_EQ(w.ports, std::vector<int>{port});
    EXPECT_EQ(wait_clock::now_ms(), 66000);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    wait_clock::use_real();
    EXPECT_EQ(call(port, 0x02).al(), 'z');
}

TEST(fossil_telnet, answers_that_find_no_room_are_dropped_and_counted) {
    test_support::temp_dir dir;
    const int tcp = fossil_peers::free_tcp_port();
    setenv("ORBIT_COM37", ("tcp-listen 127.0.0.1:" + std::to_string(tcp) + " telnet").c_str(), 1);
    const int port = 36;
    call(port, 0x04);
    const int far = fossil_peers::connect_local(tcp);
    ASSERT_GE(far, 0);
    int tiny = 4096;
    setsockopt(far, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    for (int i = 0; i < 500 && !carrier(port); ++i) std::this_thread::sleep_for(10ms);
    // A peer that asks for an option again and again and reads none of the refusals.
    fcntl(far, F_SETFL, fcntl(far, F_GETFL) | O_NONBLOCK);
    const std::string ask = "\xFF\xFD\x18";  // DO TERMINAL-TYPE: refused with WONT
    const auto t0 = std::chrono::steady_clock::now();
    while (fossil_driver::dropped_answers(port) == 0 && std::chrono::steady_clock::now() - t0 < 30s) {
        std::string many;
        for (int i = 0; i < 300; ++i) many += ask;
        (void)!::send(far, many.data(), many.size(), MSG_NOSIGNAL);
        call(port, 0x0C);
    }
    EXPECT_GT(fossil_driver::dropped_answers(port), 0u);
    // The door is not held: a status call comes back.
    EXPECT_TRUE(carrier(port));
    ::close(far);
    call(port, 0x09);
    call(port, 0x05);
    unsetenv("ORBIT_COM37");
}

}  // namespace
