// The FOSSIL driver stand-in called with register blocks, against real pseudo-terminals and real
// TCP peers (socat).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/console/console.hpp"
#include "platform/fossil/fossil_driver.hpp"
#include "tests/fossil/driver_call.hpp"
#include "tests/fossil/peers.hpp"
#include "tests/support/test_support.hpp"

namespace {

using fossil_driver::regs;
using fossil_peers::read_count;
using fossil_peers::read_quiet;
using fossil_peers::write_str;

const bool detached = [] {
    console::detach_from_stdio();
    return true;
}();

using fossil_test::call;
using fossil_test::carrier;
bool data_ready(int port) { return call(port, 0x03).ah() & 0x01; }

void send_bytes(int port, const std::string& s) {
    for (char c : s) call(port, 0x01, static_cast<std::uint8_t>(c));
}

std::string receive_bytes(int port, std::size_t n) {
    std::string got;
    for (std::size_t i = 0; i < n; ++i) got += static_cast<char>(call(port, 0x02).al());
    return got;
}

template <typename Pred>
bool eventually(Pred p, int ms = 60000) {
    return test_support::wait_until(p, ms);
}

// A socat process with pipes on its standard input and output.
struct socat_peer {
    int to = -1, from = -1;
    pid_t pid = -1;
    explicit socat_peer(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid = fossil_peers::spawn(
            "/usr/bin/env",
            [&] {
                std::vector<std::string> a{"socat"};
                a.insert(a.end(), args.begin(), args.end());
                return a;
            }(),
            {}, in[0], out[1]);
        ::close(in[0]);
        ::close(out[1]);
        to = in[1];
        from = out[0];
    }
    void close_input() {
        if (to >= 0) ::close(to);
        to = -1;
    }
    int finish() {
        close_input();
        int rc = fossil_peers::wait_child(pid, 10000);
        ::close(from);
        return rc;
    }
};

TEST(fossil_driver, status_and_functions_on_a_pseudo_terminal_line) {
    ASSERT_TRUE(detached);
    fossil_peers::pty_pair pty;
    setenv("ORBIT_COM3", ("serial " + pty.slave).c_str(), 1);
    const int port = 2;

    regs init{};
    init.set_ah(0x04);
    init.dx = port;
    fossil_driver::int14(init);
    EXPECT_EQ(init.ax, 0x1954);
    EXPECT_EQ(init.bx, 0x050F);

    regs st = call(port, 0x03);
    EXPECT_EQ(st.al() & 0x88, 0x88);  // carrier, and bit 3 always
    EXPECT_EQ(st.ah() & 0x61, 0x60);  // room, output empty, no data

    write_str(pty.master, "qr");
    EXPECT_TRUE(eventually([&] { return data_ready(port); }));
    EXPECT_EQ(call(port, 0x0C).ax, 0x0071);  // a look does not take it
    EXPECT_EQ(call(port, 0x0C).ax, 0x0071);
    EXPECT_EQ(call(port, 0x02).ax, 0x0071);
    EXPECT_EQ(call(port, 0x02).ax, 0x0072);
    EXPECT_EQ(call(port, 0x0C).ax, 0xFFFF);

    write_str(pty.master, "zz");
    EXPECT_TRUE(eventually([&] { return data_ready(port); }));
    call(port, 0x0A);
    EXPECT_FALSE(data_ready(port));

    send_bytes(port, std::string("\xFF\x00", 2));
    EXPECT_EQ(call(port, 0x0B, 'w').ax, 1);
    call(port, 0x08);
    EXPECT_EQ(read_count(pty.master, 3), std::string("\xFF\x00w", 3));

    regs tick = call(port, 0x07);
    EXPECT_EQ(tick.al(), 0x1C);
    EXPECT_EQ(tick.ah(), 18);
    EXPECT_EQ(tick.dx, 55);

    // A wait for a byte ends when the far side goes away.
    std::thread hang([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pty.close_master();
    });
    EXPECT_EQ(call(port, 0x02).ah(), 0x80);
    hang.join();
    EXPECT_FALSE(carrier(port));
    call(port, 0x05);
}

TEST(fossil_driver, an_unmapped_port_has_no_driver) {
    unsetenv("ORBIT_COM15");
    unsetenv("ORBIT_FOSSIL_CONF");
    regs r{};
    r.set_ah(0x04);
    r.dx = 14;
    fossil_driver::int14(r);
    EXPECT_NE(r.ax, 0x1954);
    regs s{};
    s.ax = 0x0312;
    s.dx = 14;
    s.bx = 0x4242;
    fossil_driver::int14(s);
    EXPECT_EQ(s.ax, 0x0312);
    EXPECT_EQ(s.bx, 0x4242);
}

TEST(fossil_driver, pty_backend_offers_a_terminal_and_its_carrier_is_that_terminal) {
    test_support::temp_dir dir;
    const std::string link = (dir / "line").string();
    setenv("ORBIT_COM4", ("pty " + link).c_str(), 1);
    const int port = 3;
    EXPECT_EQ(call(port, 0x04).ax, 0x1954);
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_FALSE(carrier(port));
    send_bytes(port, "lost");  // nobody there: nothing is kept for the next terminal

    int term = ::open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(term, 0);
    EXPECT_TRUE(carrier(port));
    send_bytes(port, "Hallo\n");
    EXPECT_EQ(read_count(term, 6), "Hallo\n");  // unchanged: the pair is raw
    write_str(term, "k\r");
    EXPECT_EQ(receive_bytes(port, 2), "k\r");
    ::close(term);
    EXPECT_FALSE(carrier(port));

    call(port, 0x06, 0);  // DTR down: the pair is gone
    EXPECT_NE(lstat(link.c_str(), &st), 0);
    call(port, 0x06, 1);
    EXPECT_EQ(lstat(link.c_str(), &st), 0);
    term = ::open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(term, 0);
    EXPECT_TRUE(carrier(port));
    ::close(term);
    call(port, 0x05);
    EXPECT_NE(lstat(link.c_str(), &st), 0);
}

TEST(fossil_driver, tcp_listen_serves_one_socat_caller_at_a_time) {
    if (!test_support::have_tool("socat")) GTEST_SKIP() << "socat not installed";
    const int tcp = fossil_peers::free_tcp_port();
    setenv("ORBIT_COM5", ("tcp-listen 127.0.0.1:" + std::to_string(tcp)).c_str(), 1);
    const int port = 4;
    EXPECT_EQ(call(port, 0x04).ax, 0x1954);
    EXPECT_FALSE(carrier(port));

    socat_peer caller({"-", "TCP:127.0.0.1:" + std::to_string(tcp)});
    ASSERT_TRUE(eventually([&] { return carrier(port); }));
    send_bytes(port, "Willkommen\xFF");
    EXPECT_EQ(read_count(caller.from, 11), "Willkommen\xFF");
    write_str(caller.to, "j");
    EXPECT_EQ(receive_bytes(port, 1), "j");

    // A second caller is turned away while the first is on.
    int second = fossil_peers::connect_local(tcp);
    ASSERT_GE(second, 0);
    struct pollfd pf = {second, POLLIN, 0};
    EXPECT_TRUE(eventually([&] {
        call(port, 0x03);
        return ::poll(&pf, 1, 0) == 1;
    }));
    char c;
    EXPECT_EQ(::read(second, &c, 1), 0);
    ::close(second);
    EXPECT_TRUE(carrier(port));

    EXPECT_EQ(caller.finish(), 0);
    EXPECT_TRUE(eventually([&] { return !carrier(port); }));

    // The next caller comes in on the same port.
    socat_peer next({"-", "TCP:127.0.0.1:" + std::to_string(tcp)});
    ASSERT_TRUE(eventually([&] { return carrier(port); }));
    call(port, 0x06, 0);  // DTR down hangs the caller up
    EXPECT_FALSE(carrier(port));
    EXPECT_EQ(read_quiet(next.from, 500), "");
    EXPECT_EQ(next.finish(), 0);
    call(port, 0x05);
}

TEST(fossil_driver, telnet_mode_strips_commands_and_doubles_ff) {
    if (!test_support::have_tool("socat")) GTEST_SKIP() << "socat not installed";
    const int tcp = fossil_peers::free_tcp_port();
    setenv("ORBIT_COM6", ("tcp-listen 127.0.0.1:" + std::to_string(tcp) + " telnet").c_str(), 1);
    const int port = 5;
    EXPECT_EQ(call(port, 0x04).ax, 0x1954);
    socat_peer caller({"-", "TCP:127.0.0.1:" + std::to_string(tcp)});
    ASSERT_TRUE(eventually([&] { return carrier(port); }));
    // The door asks to echo and to go without go-ahead.
    EXPECT_EQ(read_count(caller.from, 6), "\xFF\xFB\x01\xFF\xFB\x03");

    send_bytes(port,
               "a\xFF"
               "b");
    EXPECT_EQ(read_count(caller.from, 4),
              "a\xFF\xFF"
              "b");

    // Option talk, a subnegotiation, a doubled FFh and CR NUL from the client.
    write_str(caller.to, std::string("x\xFF\xFD\x01\xFF\xFB\x18y\xFF\xFF\xFF\xFA\x18\x01\xFF\xF0z\r\0q\xFF\xF1", 22));
    EXPECT_EQ(receive_bytes(port, 6), "xy\xFFz\rq");
    EXPECT_FALSE(data_ready(port));
    // The offer to send a terminal type is declined; the DO ECHO needs no answer.
    EXPECT_EQ(read_count(caller.from, 3), "\xFF\xFE\x18");
    EXPECT_EQ(caller.finish(), 0);
    call(port, 0x05);
}

TEST(fossil_driver, tcp_connect_reaches_a_listening_socat) {
    if (!test_support::have_tool("socat")) GTEST_SKIP() << "socat not installed";
    const int tcp = fossil_peers::free_tcp_port();
    socat_peer box({"TCP-LISTEN:" + std::to_string(tcp) + ",bind=127.0.0.1,reuseaddr", "-"});
    setenv("ORBIT_COM8", ("tcp-connect 127.0.0.1:" + std::to_string(tcp)).c_str(), 1);
    const int port = 7;
    // Until socat listens the line cannot be opened; each call tries again.
    ASSERT_TRUE(eventually([&] { return call(port, 0x04).ax == 0x1954; }));
    EXPECT_TRUE(carrier(port));
    send_bytes(port, "ruf");
    EXPECT_EQ(read_count(box.from, 3), "ruf");
    write_str(box.to, "ok");
    EXPECT_EQ(receive_bytes(port, 2), "ok");
    call(port, 0x06, 0);
    EXPECT_FALSE(carrier(port));
    EXPECT_EQ(box.finish(), 0);

    // Once open, the line is a modem: nobody answering is no carrier, and until the far side
    // listens again, raising DTR again dials again.
    call(port, 0x06, 1);
    EXPECT_EQ(call(port, 0x04).ax, 0x1954);
    EXPECT_FALSE(carrier(port));
    socat_peer again({"TCP-LISTEN:" + std::to_string(tcp) + ",bind=127.0.0.1,reuseaddr", "-"});
    ASSERT_TRUE(eventually([&] {
        if (carrier(port)) return true;
        call(port, 0x06, 0);
        call(port, 0x06, 1);
        return carrier(port);
    }));
    send_bytes(port, "zwei");
    EXPECT_EQ(read_count(again.from, 4), "zwei");
    call(port, 0x06, 0);
    EXPECT_EQ(again.finish(), 0);
    call(port, 0x05);
}

TEST(fossil_driver, tcp_connect_to_nobody_cannot_be_opened) {
    const int tcp = fossil_peers::free_tcp_port();
    setenv("ORBIT_COM16", ("tcp-connect 127.0.0.1:" + std::to_string(tcp)).c_str(), 1);
    EXPECT_NE(call(15, 0x04).ax, 0x1954);
    regs s{};
    s.ax = 0x0300;
    s.dx = 15;
    fossil_driver::int14(s);
    EXPECT_EQ(s.ax, 0x0300);  // no driver: the registers stay as they were
    unsetenv("ORBIT_COM16");
}

}  // namespace
