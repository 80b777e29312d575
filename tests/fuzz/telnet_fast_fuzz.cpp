// Fast fuzz target: the line discipline of a telnet port, without a line. Bytes from the caller
// go one by one through the driver's own filter into the door's input, as the driver feeds them
// when it reads the line; the refusals it answers with go into a pipe.
//
// Bit 0 of the first byte adds the `utf8` word (the caller's UTF-8 becomes code page 437 behind
// telnet); bit 1 cuts the stream in two at a place taken from the second byte, with a look at
// the door's input in between, as two reads of the line would. Properties:
//   - the door receives exactly the stream's data bytes: IAC IAC one FFh, option negotiations
//     and subnegotiations (IAC IAC inside them their own data) nothing, CR NUL a CR; with utf8,
//     those bytes as the code page has them
//   - the driver answers only with refusals (IAC WONT x, IAC DONT x), one per request it
//     declines, never to a refusal, so two ends cannot loop
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fossil/port.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/line_model.hpp"

namespace {

int replies_in = -1, replies_out = -1;

std::string drain_replies() {
    std::string got;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(replies_in, buf, sizeof buf);
        if (n <= 0) return got;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        replies_in = fds[0];
        replies_out = fds[1];
        ::fcntl(replies_in, F_SETFL, O_NONBLOCK);
        ::fcntl(replies_out, F_SETFL, O_NONBLOCK);
        ::fcntl(replies_out, F_SETPIPE_SZ, 1 << 20);
        return true;
    }();
    (void)ready;
    if (size < 2) return 0;
    if (size > 8192) size = 8192;  // the refusals of the longest input fit in the pipe
    const bool utf8 = data[0] & 1;
    const bool cut = data[0] & 2;
    const std::uint8_t* stream = data + 2;
    const std::size_t n = size - 2;
    const std::size_t at = cut && n > 0 ? data[1] % (n + 1) : n;

    using namespace fossil_driver::detail;
    port_state p;
    p.cfg.telnet = true;
    p.cfg.utf8 = utf8;
    p.out = replies_out;
    std::vector<std::uint8_t> keys;
    for (std::size_t i = 0; i < n; ++i) {
        if (i == at) {
            line_model::take_all(p.input, keys);
        }
        feed_line_byte(p, stream[i]);
    }
    line_model::take_all(p.input, keys);

    std::vector<std::uint8_t> expected;
    std::string replies;
    line_model::telnet(stream, n, expected, replies);
    if (utf8) expected = line_model::utf8(expected);
    FUZZ_CHECK("telnet-keys", keys == expected);
    // The driver's answers: what has gone out, then what still waits in its transmit ring.
    std::string answered = drain_replies();
    std::vector<std::uint8_t> waiting;
    line_model::take_all(p.output, waiting);
    answered.append(waiting.begin(), waiting.end());
    FUZZ_CHECK("telnet-replies", answered == replies);
    return 0;
}
