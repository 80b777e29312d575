// Subnegotiations from a telnet caller: inside IAC SB ... IAC SE a doubled IAC is one FFh of the
// subnegotiation's own data (a window width of 255, a terminal name with FFh in it), so neither
// it nor an SE right behind it ends the subnegotiation, and none of it reaches the door or gets
// an answer. A decoder that took IAC IAC there for the end, or for a key, would hand the rest of
// the subnegotiation to the door as keys.
#include <gtest/gtest.h>

#include <string>

#include "tests/fossil/driver_call.hpp"
#include "tests/fossil/line_pair.hpp"

namespace {

using fossil_test::call;

std::string keys_waiting(int port) {
    std::string keys;
    while (call(port, 0x03).ah() & 0x01) keys += static_cast<char>(call(port, 0x02).al());
    return keys;
}

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

constexpr int iac = 255, sb = 250, se = 240, do_ = 253, naws = 31, ttype = 24;

TEST(fossil_telnet, a_doubled_iac_inside_a_subnegotiation_is_its_data) {
    struct row {
        const char* what;
        std::string stream, keys;
    } rows[] = {
        {"window width 255", bytes({'a', iac, sb, naws, 0, iac, iac, 0, 24, iac, se, 'b'}), "ab"},
        {"escaped FFh, then an F0h data byte", bytes({iac, sb, ttype, iac, iac, se, 'x', iac, se, 'k'}), "k"},
        {"escaped FFh just before the end", bytes({iac, sb, ttype, 0, 'A', iac, iac, iac, se, 'k'}), "k"},
        {"two escaped FFh in a row", bytes({iac, sb, ttype, iac, iac, iac, iac, iac, se, 'k'}), "k"},
        {"what looks like a request is data there", bytes({iac, sb, ttype, iac, iac, do_, 5, iac, se, 'k'}), "k"},
        {"a doubled IAC after the end is a key again", bytes({iac, sb, naws, iac, iac, iac, se, iac, iac, 'z'}),
         "\xFFz"},
        {"two subnegotiations back to back",
         bytes({iac, sb, naws, iac, iac, 0, iac, se, iac, sb, ttype, iac, iac, iac, se, 'q'}), "q"},
    };
    for (const row& r : rows) {
        fossil_test::line_pair line(11, "telnet");
        const int port = line.com() - 1;
        ASSERT_EQ(call(port, 0x04).ax, 0x1954) << r.what;
        ASSERT_EQ(line.sent(), "\xFF\xFB\x01\xFF\xFB\x03") << r.what;  // the greeting
        line.type(r.stream);
        EXPECT_EQ(keys_waiting(port), r.keys) << r.what;
        // Nothing in a subnegotiation is a request, so nothing is answered.
        EXPECT_EQ(line.sent(), "") << r.what;
    }
}

// Split anywhere, the same stream means the same: the decoder keeps its place in a
// subnegotiation between two reads of the line.
TEST(fossil_telnet, a_subnegotiation_split_between_reads_keeps_its_place) {
    const std::string stream = bytes({'a', iac, sb, ttype, iac, iac, se, 'x', iac, iac, iac, se, 'b'});
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        fossil_test::line_pair line(11, "telnet");
        const int port = line.com() - 1;
        ASSERT_EQ(call(port, 0x04).ax, 0x1954);
        line.sent();
        line.type(stream.substr(0, cut));
        std::string keys = keys_waiting(port);
        line.type(stream.substr(cut));
        keys += keys_waiting(port);
        EXPECT_EQ(keys, "ab") << "cut after byte " << cut;
    }
}

}  // namespace
