// Fast fuzz target: the `utf8` line discipline both ways, without a line.
//
// The input is the caller's bytes and, the same bytes again, the door's output. Properties:
//   - the door receives of the caller's bytes its ASCII as it is and each well-formed character
//     of the code page's upper half as its byte, nothing else (no broken, overlong or surrogate
//     form, no glyph of the control-code places acting as a control key), whether the bytes come
//     in one read or in two (a character cut between reads is put together)
//   - what the door writes goes on the line as well-formed UTF-8, whatever bytes it writes
//   - text without escape sequences comes back from the line as the door wrote it, but for the
//     control-code glyphs, which never come back as control codes
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fossil/port.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/line_model.hpp"

namespace {

bool acted_on(std::uint8_t c) { return c == 0 || c == 7 || c == 8 || c == 9 || c == 10 || c == 12 || c == 13; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    if (size > 1025) size = 1025;  // a kilobyte shows every state the discipline has
    using namespace fossil_driver::detail;
    const std::vector<std::uint8_t> in(data + 1, data + size);
    const std::size_t at = in.empty() ? 0 : data[0] % (in.size() + 1);

    // From the caller, in two reads.
    port_state from;
    from.cfg.utf8 = true;
    std::vector<std::uint8_t> keys;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (i == at) {
            line_model::take_all(from.input, keys);
        }
        utf8_from_line(from, in[i]);
        FUZZ_CHECK("utf8-pending-short", from.utf8_pending.size() < 4);
    }
    line_model::take_all(from.input, keys);
    FUZZ_CHECK("utf8-keys", keys == line_model::utf8(in));

    // From the door.
    port_state to;
    to.cfg.utf8 = true;
    std::string line;
    for (std::uint8_t c : in) utf8_to_line(to, c, line);
    FUZZ_CHECK("utf8-line-well-formed", line_model::well_formed(line));

    bool has_escape = false;
    for (std::uint8_t c : in) has_escape |= c == 27;
    if (!has_escape) {
        port_state back;
        back.cfg.utf8 = true;
        for (char c : line) utf8_from_line(back, static_cast<std::uint8_t>(c));
        std::vector<std::uint8_t> expected;
        for (std::uint8_t c : in)
            if (c >= 0x80 || (c >= 0x20 && c < 0x7F) || acted_on(c)) expected.push_back(c);
        std::vector<std::uint8_t> came_back;
        line_model::take_all(back.input, came_back);
        FUZZ_CHECK("utf8-round-trip", came_back == expected);
    }
    return 0;
}
