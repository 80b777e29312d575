// A linked bridge's listening line after a stranger flooded it: the bridge goes on serving the
// bridge slot and taking connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "formats/frame.hpp"
#include "tests/nodebridge/boxes.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using bridge_testing::box;
using test_support::free_tcp_port;
using test_support::temp_dir;

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A listening line whose queue is full never answers: give up after a while, not minutes.
    timeval limit{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

template <std::size_t N>
void put(formats::pstring<N>& s, const std::string& text) {
    s.len = static_cast<std::uint8_t>(text.size());
    std::memcpy(s.chars, text.data(), text.size());
}

std::vector<std::uint8_t> frame_for(const std::string& suser, const std::string& euser, const std::string& text) {
    formats::frame_typ f{};
    f.slot.typ = 1;
    put(f.slot.suser, suser);
    put(f.slot.euser, euser);
    put(f.slot.data, text);
    std::vector<std::uint8_t> bytes(sizeof f);
    std::memcpy(bytes.data(), &f, sizeof f);
    return bytes;
}

// Waits up to the time for the peer to close fd; true when it did.
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (::poll(&p, 1, 50) > 0) {
            char b[64];
            if (::recv(fd, b, sizeof b, MSG_DONTWAIT) == 0) return true;
        }
    }
    return false;
}

// A flood on the listening line, then the linked box and strangers taking turns on it: the
// bridge once sat for good in a waiting receive for a byte that went with the connection it
// had looked at, so the slot was never emptied again and the line took no more connections.
TEST(field_bridge, a_flooded_listening_line_leaves_the_bridge_serving_its_slot) {
    temp_dir t;
    box mitte(t / "mitte"), ost(t / "ost");
    const int linked = free_tcp_port(), other = free_tcp_port();
    mitte.start_bridge({{0, "tcp-listen 127.0.0.1:" + std::to_string(linked)},
                        {1, "tcp-listen 127.0.0.1:" + std::to_string(other)}},
                       {{"ORBIT_BOX_NAME", "mitte"}});
    ost.start_bridge({{0, "tcp-connect 127.0.0.1:" + std::to_string(linked)}}, {{"ORBIT_BOX_NAME", "ostbox"}});
    ASSERT_TRUE(mitte.told("Port 0: Verbindung steht")) << mitte.bridge().err();

    // A stranger floods the linked line until the other box takes the link back.
    {
        const int flood = connect_to(linked);
        ASSERT_GE(flood, 0);
        std::vector<std::uint8_t> junk(582 * 200);
        std::minstd_rand rnd(7);
        for (auto& b : junk) b = static_cast<std::uint8_t>(rnd());
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end)
            if (::send(flood, junk.data(), junk.size(), MSG_NOSIGNAL) < 0) break;
        ::close(flood);
    }
    // Three more callers each bring one whole frame and wait a little for the line.
    for (int k = 0; k < 3; ++k) {
        const int fd = connect_to(linked);
        if (fd < 0) break;
        const auto f = frame_for("fern@Otto", "x@Y", "nach der Flut " + std::to_string(k));
        ASSERT_EQ(::send(fd, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
        closed_by_peer(fd, 4000ms);
        ::close(fd);
    }

    // The mailbox leaves a message in the bridge slot: the bridge takes it out.
    ASSERT_EQ(mitte.kernel_command({"bridge", "ostbox@Otto", "x@Y", "Hallo"}), 0);
    EXPECT_TRUE(board_testing::eventually([&] { return mitte.board().nodebridge.typ == 0; }, 10000ms))
        << "the bridge slot stays full:\n"
        << mitte.bridge().err();
    // And the listening line still answers a caller.
    const int late = connect_to(linked);
    EXPECT_GE(late, 0) << "the linked line takes no more connections";
    if (late >= 0) ::close(late);
}

}  // namespace
