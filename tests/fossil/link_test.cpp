// Lines that come back: tcp-connect links that dial again, tcp-listen ports that take the next
// connection (a link's newer one in place of the held one; a door's only after its caller is seen
// gone), addresses kept out with `allow`, and a serial path whose pseudo-terminal pair is made
// anew. Real sockets on loopback and socat pty pairs; every step waits for its event.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/wait_clock/wait_clock.hpp"
#include "platform/console/console.hpp"
#include "platform/fossil/fossil_driver.hpp"
#include "tests/fossil/driver_call.hpp"
#include "tests/fossil/preamble.hpp"
#include "tests/fossil/peers.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace fossil_test::preamble;

// Waits in the driver's own wait until the port's carrier is `want`; false after the guard.
bool carrier_becomes(int port, bool want, int guard_ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(guard_ms);
    while (carrier(port) != want) {
        if (std::chrono::steady_clock::now() > end) return false;
        fossil_driver::wait_for_input({port}, 500, false);
    }
    return true;
}

int listen_on(int tcp) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(tcp));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Takes a connection on `listener` while the driver's wait serves the port meanwhile.
int accept_while_waiting(int listener, int port) {
    for (int i = 0; i < 200; ++i) {
        struct pollfd pf = {listener, POLLIN, 0};
        if (::poll(&pf, 1, 0) == 1) return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        fossil_driver::wait_for_input({port}, 100, false);
    }
    return -1;
}

TEST(fossil_links, tcp_connect_dials_until_the_peer_is_up_and_again_after_a_loss) {
    ASSERT_TRUE(detached);
    fossil_driver::serve_lines_as(fossil_driver::line_use::link);
    const int tcp = fossil_peers::free_tcp_port();
    setenv("ORBIT_COM41", ("tcp-connect 127.0.0.1:" + std::to_string(tcp)).c_str(), 1);
    const int port = 40;
    // Nobody listens yet: the line is there all the same, without a carrier.
    EXPECT_EQ(call(port, 0x04).ax, fossil_driver::signature);
    EXPECT_FALSE(carrier(port));
    const int listener = listen_on(tcp);
    ASSERT_GE(listener, 0);
    int peer = accept_while_waiting(listener, port);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(carrier_becomes(port, true));
    call(port, 0x01, 'a');
    EXPECT_EQ(fossil_peers::read_count(peer, 1), "a");
    // The peer goes away: the carrier goes, and the line calls again by itself.
    ::close(peer);
    ASSERT_TRUE(carrier_becomes(port, false));
    peer = accept_while_waiting(listener, port);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(carrier_becomes(port, true));
    fossil_peers::write_str(peer, "b");
    auto w = fossil_driver::wait_for_input({port}, 10000, false);
    EXPECT_EQ(w.ports, std::vector<int>{port});
    EXPECT_EQ(call(port, 0x02).al(), 'b');
    ::close(peer);
    ::close(listener);
    call(port, 0x05);
}

// The calls back come 1 s after the first refusal and twice as long after each further one (a
// tenth either way at random), on the units' clock: held here, and let run in steps of 100 ms.
TEST(fossil_links, refused_calls_are_tried_again_ever_less_often) {
    fossil_driver::serve_lines_as(fossil_driver::line_use::link);
    const int tcp = fossil_peers::free_tcp_port();
    setenv("ORBIT_COM54", ("tcp-connect 127.0.0.1:" + std::to_string(tcp)).c_str(), 1);
    const int port = 53;
    wait_clock::use_manual(0);
    ASSERT_EQ(call(port, 0x04).ax, fossil_driver::signature);
    int listener = -1;
    std::int64_t up_at = -1;
    // Tries at about 0, 1, 3, 7, 15 and 31 s: a peer up from 20 s on is reached by the last.
    for (std::int64_t t = 0; t <= 60000 && up_at < 0; t += 100) {
        if (t == 20000) listener = listen_on(tcp);
        call(port, 0x03);  // a look at the line, which makes a call that is due
        if (listener >= 0) {
            // A call that went through waits in the listener; the look after it sees it taken.
            struct pollfd pf = {listener, POLLIN, 0};
            if (::poll(&pf, 1, 0) == 1) {
                for (int i = 0; i < 100 && !carrier(port); ++i) std::this_thread::sleep_for(5ms);
                if (carrier(port)) up_at = t;
            }
        }
        wait_clock::advance_ms(100);
    }
    wait_clock::use_real();
    EXPECT_GE(up_at, 27800);
    EXPECT_LE(up_at, 34200);
    if (listener >= 0) ::close(listener);
    call(port, 0x05);
    fossil_driver::serve_lines_as(fossil_driver::line_use::door);
}

TEST(fossil_links, a_link_takes_the_newer_connection_a_door_keeps_its_caller) {
    for (auto use : {fossil_driver::line_use::link, fossil_driver::line_use::door}) {
        const bool link = use == fossil_driver::line_use::link;
        SCOPED_TRACE(link ? "link" : "door");
        fossil_driver::serve_lines_as(use);
        const int tcp = fossil_peers::free_tcp_port();
        setenv("ORBIT_COM42", ("tcp-listen 127.0.0.1:" + std::to_string(tcp)).c_str(), 1);
        const int port = 41;
        call(port, 0x04);
        const int first = fossil_peers::connect_local(tcp);
        ASSERT_TRUE(carrier_becomes(port, true));
        // A half-open remains of a cut link, say: it sends nothing and reads nothing.
        const int newer = fossil_peers::connect_local(tcp);
        ASSERT_GE(newer, 0);
        // The one the port lets go sees its end.
        const int dropped = link ? first : newer;
        const int kept = link ? newer : first;
        struct pollfd pf = {dropped, POLLIN, 0};
        bool ended = false;
        for (int i = 0; i < 200 && !ended; ++i) {
            call(port, 0x03);
            ended = ::poll(&pf, 1, 50) == 1;
        }
        EXPECT_TRUE(ended);
        // A link's program has been told of the end (the status calls above saw no carrier)
        // before the newer connection is its line, so no frame spans the two.
        if (link) {
            ASSERT_TRUE(carrier_becomes(port, true));
        }
        call(port, 0x01, 'k');
        EXPECT_EQ(fossil_peers::read_count(kept, 1), "k");
        ::close(first);
        ::close(newer);
        call(port, 0x05);
    }
    fossil_driver::serve_lines_as(fossil_driver::line_use::door);
}

// The peer calls again while its old connection is still held: the bytes of the two never meet,
// the program sees the old one end before the first byte of the new one.
TEST(fossil_links, a_links_newer_connection_begins_after_the_program_saw_the_old_end) {
    fossil_driver::serve_lines_as(fossil_driver::line_use::link);
    const int tcp = fossil_peers::free_tcp_port();
    setenv("ORBIT_COM45", ("tcp-listen 127.0.0.1:" + std::to_string(tcp)).c_str(), 1);
    const int port = 44;
    call(port, 0x04);
    const int first = fossil_peers::connect_local(tcp);
    ASSERT_TRUE(carrier_becomes(port, true));
    fossil_peers::write_str(first, "AAA");
    const int newer = fossil_peers::connect_local(tcp);
    ASSERT_GE(newer, 0);
    fossil_peers::write_str(newer, "BBB");
    std::string before, after;
    bool loss_seen = false;
    ASSERT_TRUE(test_support::wait_until([&] {
        if (!carrier(port)) loss_seen = true;
        while (call(port, 0x0C).ax != 0xFFFF) (loss_seen ? after : before) += static_cast<char>(call(port, 0x02).al());
        return after.size() >= 3;
    })) << "before: "
        << before << " after: " << after;
    EXPECT_EQ(before.find('B'), std::string::npos) << before;
    EXPECT_EQ(after, "BBB");
    ::close(first);
    ::close(newer);
    call(port, 0x05);
    fossil_driver::serve_lines_as(fossil_driver::line_use::door);
}

// A link's program told that a byte waits gets it: the newer connection is not taken up (which
// begins it with empty rings) while the ring holds what the old one brought, so a receive after
// such a status never waits on a connection that has nothing to say.
TEST(fossil_links, a_byte_said_to_wait_is_there_when_a_newer_connection_comes) {
    fossil_driver::serve_lines_as(fossil_driver::line_use::link);
    const int tcp = fossil_peers::free_tcp_port();
    setenv("ORBIT_COM47", ("tcp-listen 127.0.0.1:" + std::to_string(tcp)).c_str(), 1);
    const int port = 46;
    call(port, 0x04);
    const int first = fossil_peers::connect_local(tcp);
    ASSERT_TRUE(carrier_becomes(port, true));
    fossil_peers::write_str(first, "AAA");
    ASSERT_TRUE(test_support::wait_until([&] { return (call(port, 0x03).ah() & 0x01) != 0; }));
    const int newer = fossil_peers::connect_local(tcp);
    ASSERT_GE(newer, 0);
    // The newer connection ends the old one: the program is told, with the old bytes still there.
    ASSERT_TRUE(test_support::wait_until([&] { return !carrier(port); }));
    std::string got;
    for (int i = 0; i < 3; ++i) {
        // What a byte-by-byte reader does: a status, then the receive it said would not wait.
        const auto st = call(port, 0x03);
        ASSERT_NE(st.ah() & 0x01, 0) << "after " << got;
        ASSERT_NE(call(port, 0x0C).ax, 0xFFFF) << "after " << got;
        got += static_cast<char>(call(port, 0x02).al());
    }
    EXPECT_EQ(got, "AAA");
    // Then the newer connection is the line, its bytes its own.
    ASSERT_TRUE(carrier_becomes(port, true));
    fossil_peers::write_str(newer, "BBB");
    std::string after;
    ASSERT_TRUE(test_support::wait_until([&] {
        while (call(port, 0x0C).ax != 0xFFFF) after += static_cast<char>(call(port, 0x02).al());
        return after.size() >= 3;
    })) << after;
    EXPECT_EQ(after, "BBB");
    ::close(first);
    ::close(newer);
    call(port, 0x05);
    fossil_driver::serve_lines_as(fossil_driver::line_use::door);
}

TEST(fossil_links, a_doors_next_caller_comes_only_after_the_door_saw_the_last_one_go) {
    const int tcp = fossil_peers::free_tcp_port();
    setenv("ORBIT_COM43", ("tcp-listen 127.0.0.1:" + std::to_string(tcp)).c_str(), 1);
    const int port = 42;
    call(port, 0x04);
    const int first = fossil_peers::connect_local(tcp);
    ASSERT_TRUE(carrier_becomes(port, true));
    // The caller hangs up; the driver notices while the door only peeks (the driver closes its
    // end, which the caller sees), before the door has asked for the carrier.
    ::shutdown(first, SHUT_WR);
    struct pollfd pf = {first, POLLIN, 0};
    bool closed = false;
    for (int i = 0; i < 400 && !closed; ++i) {
        call(port, 0x0C);
        closed = ::poll(&pf, 1, 50) == 1;
    }
    ASSERT_TRUE(closed);
    ::close(first);
    // Another caller is there before the door looks again.
    const int second = fossil_peers::connect_local(tcp);
    ASSERT_GE(second, 0);
    EXPECT_EQ(call(port, 0x0C).ax, 0xFFFF);
    // The door learns that its caller is gone, not that someone is still there...
    EXPECT_FALSE(carrier(port));
    // ...and then the new caller is on the line, in a session of its own.
    ASSERT_TRUE(carrier_becomes(port, true));
    call(port, 0x01, 'n');
    EXPECT_EQ(fossil_peers::read_count(second, 1), "n");
    ::close(second);
    call(port, 0x05);
}

// The kernel's timer on the driver's end of a loopback connection to or from `tcp`, as
// /proc/net/tcp shows it: 2 is the keepalive timer. -1 when the connection is not there.
int timer_of_driver_end(int tcp, bool driver_listens) {
    std::FILE* f = std::fopen("/proc/net/tcp", "r");
    if (!f) return -1;
    char line[512];
    int found = -1;
    std::fgets(line, sizeof line, f);
    while (std::fgets(line, sizeof line, f)) {
        unsigned local_ip, local_port, remote_ip, remote_port, state, timer;
        if (std::sscanf(line, " %*d: %x:%x %x:%x %x %*x:%*x %x", &local_ip, &local_port, &remote_ip, &remote_port,
                        &state, &timer) != 6)
            continue;
        if (state != 1) continue;  // established
        const unsigned ours = driver_listens ? local_port : remote_port;
        if (static_cast<int>(ours) == tcp) found = static_cast<int>(timer);
        if (!driver_listens && static_cast<int>(ours) == tcp) break;
    }
    std::fclose(f);
    return found;
}

TEST(fossil_links, every_tcp_connection_has_keepalive) {
    for (auto listens : {true, false}) {
        SCOPED_TRACE(listens ? "tcp-listen" : "tcp-connect");
        const int tcp = fossil_peers::free_tcp_port();
        int listener = -1, peer = -1;
        const int port = 51;
        if (listens) {
            setenv("ORBIT_COM52", ("tcp-listen 127.0.0.1:" + std::to_string(tcp)).c_str(), 1);
            call(port, 0x04);
            peer = fossil_peers::connect_local(tcp);
        } else {
            listener = listen_on(tcp);
            setenv("ORBIT_COM52", ("tcp-connect 127.0.0.1:" + std::to_string(tcp)).c_str(), 1);
            call(port, 0x04);
            peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(carrier_becomes(port, true));
        // The caller's end is the peer's: only the driver's end of the pair is looked at. Of a
        // tcp-listen port that is the end whose local port is the listening one; the peer's end
        // of a tcp-connect line has it too, so there the driver's is the one with it as remote.
        EXPECT_EQ(timer_of_driver_end(tcp, listens), 2);
        ::close(peer);
        if (listener >= 0) ::close(listener);
        call(port, 0x05);
    }
}

// What the driver says on standard error while `f` runs.
std::string stderr_of(const std::function<void()>& f) {
    test_support::temp_dir dir;
    const std::string path = (dir / "err").string();
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, 2);
    ::close(file);
    f();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    return fossil_peers::file_text(path);
}

TEST(fossil_links, allow_keeps_other_addresses_out_and_says_so) {
    struct allow_case {
        const char* words;
        bool taken;
    };
    const allow_case cases[] = {
        {"allow=10.1.2.3", false},   {"allow=10.0.0.0/8,192.168.7.1", false}, {"allow=10.1.2.3,127.0.0.1", true},
        {"allow=127.0.0.0/8", true}, {"allow=127.1.0.0/16", false},
    };
    int com = 44;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        const int tcp = fossil_peers::free_tcp_port();
        setenv(("ORBIT_COM" + std::to_string(com)).c_str(),
               ("tcp-listen 127.0.0.1:" + std::to_string(tcp) + " " + c.words).c_str(), 1);
        const int port = com - 1;
        ++com;
        ASSERT_EQ(call(port, 0x04).ax, fossil_driver::signature);
        int caller = -1;
        const std::string said = stderr_of([&] {
            caller = fossil_peers::connect_local(tcp);
            if (c.taken) {
                EXPECT_TRUE(carrier_becomes(port, true));
                return;
            }
            struct pollfd pf = {caller, POLLIN, 0};
            bool ended = false;
            for (int i = 0; i < 200 && !ended; ++i) {
                call(port, 0x03);
                ended = ::poll(&pf, 1, 50) == 1;
            }
            EXPECT_TRUE(ended);
            EXPECT_FALSE(carrier(port));
        });
        if (c.taken) EXPECT_EQ(said, "");
        else
            EXPECT_NE(said.find("ORBIT_COM" + std::to_string(port + 1) + ": refused 127.0.0.1"), std::string::npos)
                << said;
        ::close(caller);
        call(port, 0x05);
    }
    std::string problem;
    setenv("ORBIT_COM50", "tcp-listen 127.0.0.1:1 allow=example", 1);
    EXPECT_NE(call(49, 0x04).ax, fossil_driver::signature);
}

// A serial line on one end of a socat pty pair: socat ends and is started again with the same
// links, and the link's line is opened anew.
TEST(fossil_links, a_serial_path_made_anew_is_opened_again) {
    if (!test_support::have_tool("socat")) GTEST_SKIP() << "socat not installed";
    fossil_driver::serve_lines_as(fossil_driver::line_use::link);
    test_support::temp_dir dir;
    const std::string ours = (dir / "ours").string(), theirs = (dir / "theirs").string();
    const auto start_pair = [&] {
        ::unlink(ours.c_str());
        ::unlink(theirs.c_str());
        pid_t pid = fossil_peers::spawn("/usr/bin/env",
                                        {"socat", "PTY,raw,echo=0,link=" + ours, "PTY,raw,echo=0,link=" + theirs}, {});
        EXPECT_TRUE(fossil_peers::wait_for_file(ours) && fossil_peers::wait_for_file(theirs));
        return pid;
    };
    pid_t socat = start_pair();
    setenv("ORBIT_COM51", ("serial " + ours).c_str(), 1);
    const int port = 50;
    ASSERT_EQ(call(port, 0x04).ax, fossil_driver::signature);
    int far = ::open(theirs.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(far, 0);
    fossil_peers::write_str(far, "1");
    ASSERT_FALSE(fossil_driver::wait_for_input({port}, 10000, false).timed_out());
    EXPECT_EQ(call(port, 0x02).al(), '1');
    // The pair goes away...
    ::kill(socat, SIGTERM);
    fossil_peers::wait_child(socat);
    ::close(far);
    ASSERT_TRUE(carrier_becomes(port, false));
    // ...and comes back at the same path.
    socat = start_pair();
    fossil_peers::child_guard guard(socat);
    far = ::open(theirs.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(far, 0);
    ASSERT_TRUE(carrier_becomes(port, true));
    fossil_peers::write_str(far, "2");
    ASSERT_FALSE(fossil_driver::wait_for_input({port}, 10000, false).timed_out());
    EXPECT_EQ(call(port, 0x02).al(), '2');
    call(port, 0x01, 'r');
    EXPECT_EQ(fossil_peers::read_count(far, 1), "r");
    ::close(far);
    call(port, 0x05);
    ::kill(socat, SIGTERM);
}

}  // namespace
