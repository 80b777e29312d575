// A TCP port on 127.0.0.1 for a program under test to listen on, free a moment ago.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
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

// Claims the port for this process among the test processes running side by side: a lock on
// the port's byte of one file in the temporary directory, given up when the process ends. A
// port stays bindable until its program binds it, so without the claim two tests that ask at
// once (the soak of eight boxes asks for 56) could both be given it.
inline bool claim_among_tests(int port) {
    static const int fd = ::open((std::filesystem::temp_directory_path() / "orbit-test-ports.lock").c_str(),
                                 O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return true;  // no claims to be had: as before, the bind alone decides
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = port;
    l.l_len = 1;
    // Held by the open file, not the process: a child's exec closes its copy and keeps nothing.
    return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
}

// Below the kernel's ephemeral range: a port that bind(0) gave would be the next local port of
// some outgoing connection (the tests' peers and links make many), taken before the program
// under test binds it. Chosen at random and claimed among the test processes; a port once given
// is never given again by this process (a run that asks for dozens would otherwise meet its own
// choices).
inline int free_tcp_port() {
    static std::minstd_rand pick{std::random_device{}()};
    static std::set<int> given;
    int high = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> high;
    constexpr int low = 10000;
    for (int attempt = 0; high > low && attempt < 200; ++attempt) {
        const int port = low + static_cast<int>(pick() % static_cast<unsigned>(high - low));
        if (!given.contains(port) && tcp_port_bindable(port) && claim_among_tests(port)) {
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
