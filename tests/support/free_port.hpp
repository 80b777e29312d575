// A TCP port on 127.0.0.1 for a program under test to listen on, free a moment ago.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>

namespace test_support {

inline bool tcp_port_bindable(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Below the kernel's ephemeral range: a port that bind(0) gave would be the next local port of
// some outgoing connection (the tests' peers and links make many), taken before the program
// under test binds it. Chosen at random, so tests running side by side rarely meet; a port
// once given is never given again by this process, since it stays bindable until its program
// binds it (a run that asks for dozens would otherwise meet its own choices).
inline int free_tcp_port() {
    static std::minstd_rand pick{std::random_device{}()};
    static std::set<int> given;
    int high = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> high;
    constexpr int low = 10000;
    for (int attempt = 0; high > low && attempt < 200; ++attempt) {
        const int port = low + static_cast<int>(pick() % static_cast<unsigned>(high - low));
        if (!given.contains(port) && tcp_port_bindable(port)) {
            given.insert(port);
            return port;
        }
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace test_support
