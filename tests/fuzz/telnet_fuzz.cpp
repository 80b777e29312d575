// Fuzz target: bytes from a telnet peer through the FOSSIL stand-in's telnet decoder.
//
// The port's line is one end of a socket pair (the `fd N telnet` backend); the input is what
// the peer sends. Each input starts on a freshly opened port. Properties:
//   - the keys the door receives are exactly the data bytes of the stream: IAC IAC gives one
//     FFh, option negotiations and subnegotiations give nothing, CR NUL gives CR
//   - the driver answers only with its greeting and with refusals (IAC WONT x, IAC DONT x), one
//     per request it declines, never to a refusal, so two ends cannot loop
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fossil/fossil_driver.hpp"
#include "tests/fossil/driver_call.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/line_model.hpp"

namespace {

constexpr int line_fd = 117;

int peer = -1;

// What the driver sends to the peer, read all the time: a peer that stops reading would make the
// driver wait for room, as a real line does.
struct peer_reader {
    std::mutex m;
    std::condition_variable cv;
    std::string got;

    void start() {
        std::thread([this] {
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(peer, buf, sizeof buf);
                if (n <= 0) return;
                std::lock_guard<std::mutex> lock(m);
                got.append(buf, static_cast<std::size_t>(n));
                cv.notify_all();
            }
        }).detach();
    }

    // Everything the driver has sent so far: a marker sent behind it on the driver's side of the
    // line tells when it has all arrived.
    std::string take() {
        static const std::string marker = "\x01end of replies\x02";
        // The marker goes on the line beside the driver: what the driver's ring holds goes first.
        fossil_driver::flush(0);
        for (;;) {
            const ssize_t w = ::send(line_fd, marker.data(), marker.size(), MSG_NOSIGNAL);
            if (w == static_cast<ssize_t>(marker.size())) break;
            if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
                struct pollfd pf = {line_fd, POLLOUT, 0};
                ::poll(&pf, 1, 100);
                continue;
            }
            std::fprintf(stderr, "marker not sent: %s\n", std::strerror(errno));
            std::abort();
        }
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return got.find(marker) != std::string::npos; });
        const auto at = got.find(marker);
        std::string out = got.substr(0, at);
        got.erase(0, at + marker.size());
        return out;
    }
};

peer_reader replies_seen;

// What the stream means, written from the protocol, not from the driver.
void model(const std::uint8_t* d, std::size_t n, std::vector<std::uint8_t>& keys, std::string& replies) {
    line_model::telnet(d, n, keys, replies);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        if (::dup2(sv[0], line_fd) < 0) std::abort();
        ::close(sv[0]);
        peer = sv[1];
        ::fcntl(line_fd, F_SETFL, O_NONBLOCK);
        ::setenv("ORBIT_COM1", ("fd " + std::to_string(line_fd) + " telnet").c_str(), 1);
        replies_seen.start();
        return true;
    }();
    (void)ready;
    if (size > 16384) size = 16384;  // within the socket's buffer, so one write hands it all over

    fossil_test::call(0, 0x05);  // release: the next call opens the port afresh
    FUZZ_CHECK("telnet-port", fossil_test::call(0, 0x04).ax == fossil_driver::signature);
    const std::string hello = replies_seen.take();
    FUZZ_CHECK("telnet-greeting", hello == std::string("\xff\xfb\x01\xff\xfb\x03"));

    std::size_t put = 0;
    while (put < size) {
        ssize_t w = ::write(peer, data + put, size - put);
        if (w <= 0) std::abort();
        put += static_cast<std::size_t>(w);
    }
    std::vector<std::uint8_t> keys;
    for (;;) {
        if (fossil_test::call(0, 0x0C).ax == 0xFFFF) break;
        const std::uint16_t ax = fossil_test::call(0, 0x02).ax;
        FUZZ_CHECK("telnet-receive", (ax >> 8) == 0);
        keys.push_back(static_cast<std::uint8_t>(ax & 0xFF));
        FUZZ_CHECK("telnet-no-more-keys-than-bytes", keys.size() <= size);
        if (keys.size() > size) break;
    }
    const std::string replies = replies_seen.take();

    std::vector<std::uint8_t> want_keys;
    std::string want_replies;
    model(data, size, want_keys, want_replies);
    FUZZ_CHECK("telnet-keys", keys == want_keys);
    FUZZ_CHECK("telnet-replies", replies == want_replies);
    return 0;
}
