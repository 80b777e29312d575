// The picture filter as a pure function: a picture's bytes in, the terminal's bytes out.
#include "platform/console/ansi_driver.hpp"

#include <gtest/gtest.h>

#include <random>
#include <regex>

namespace {

TEST(picture_to_terminal, known_sequences_are_written_anew_and_others_dropped) {
    struct example {
        std::string picture, terminal;
    };
    const example examples[] = {
        {"Hallo", "Hallo"},
        {"\x1b[3J\x1b[?1049h\x1b]2;x\x07", "\xE2\x86\x90]2;x\x07"},  // a lone ESC is a glyph; BEL stays
        {"\x1b[999999999999999999999999999999;0000000000000000000000000000005HA", "\x1b[25;5HA"},
        {"\x1b[38;5;1;2;41;99999mX", "\x1b[5;1;41mX"},
        {"\x1b[2J", "\x1b[2J\x1b[H"},
        {"\x1b[2K\x1b[s\x1b[5u", "\x1b[K\x1b[s\x1b[u"},
        {"\x1b[200C\x1b[0D", "\x1b[80C\x1b[0D"},
        {"a\nb\r\x08",
         "a\x1b"
         "Db\r\x08"},
        {"\x1b[1;80HZ",
         "\x1b[1;80HZ\r\x1b"
         "D"},  // the last column goes on to the next row at once
        {"\x1b[?7l\x1b[1;80HZ", "\x1b[?7l\x1b[1;80HZ"},
        {"\t*", "        *"},
        {"\x1b[12", ""},  // a sequence that never ends shows nothing
    };
    for (const auto& e : examples) {
        EXPECT_EQ(console::picture_to_terminal(e.picture), e.terminal) << testing::PrintToString(e.picture);
    }
}

// Whatever a picture holds, the terminal gets only the sequences the old driver knew, with
// small numbers, and ESC only to begin one of them or an index.
TEST(picture_to_terminal, random_bytes_give_only_what_the_driver_knew) {
    std::mt19937 gen(4711);
    const std::string alphabet = "\x1b[;?=0123456789HfABCDsuJKmhl7\r\n\x08\x07\x1a\tx\xB0";
    const std::regex allowed("\x1b(D|\\[(\\d{0,2}(;\\d{0,2})?[HfABCD]|[su]|[012]?J|K|[\\d;]+m|[?=]?7[hl]))");
    for (int round = 0; round < 2000; ++round) {
        std::string pic;
        int len = static_cast<int>(gen() % 200);
        for (int i = 0; i < len; ++i) {
            switch (gen() % 4) {
            case 0: pic += static_cast<char>(gen() % 256); break;
            case 1: {
                // A sequence: numbers of up to six digits, any final a terminal might take.
                pic += "\x1b[";
                for (int n = static_cast<int>(gen() % 4); n > 0; --n) {
                    pic += std::to_string(gen() % 1000000).substr(0, 1 + gen() % 6);
                    if (n > 1) pic += ';';
                }
                const std::string finals = "HfABCDsuJKmhlncrSTLM@PX";
                pic += finals[gen() % finals.size()];
                break;
            }
            default: pic += alphabet[gen() % alphabet.size()]; break;
            }
        }
        std::string out = console::picture_to_terminal(pic);
        for (std::size_t at = out.find('\x1b'); at != std::string::npos; at = out.find('\x1b', at + 1)) {
            std::smatch m;
            std::string rest = out.substr(at, 16);
            ASSERT_TRUE(std::regex_search(rest, m, allowed, std::regex_constants::match_continuous))
                << testing::PrintToString(pic) << " gave " << testing::PrintToString(rest);
        }
    }
}

}  // namespace
