// A frame's identity: where the stamp goes, when it counts, and the memory of those seen.
#include <gtest/gtest.h>

#include <cstring>

#include "nodebridge/bridge.hpp"
#include "tests/nodebridge/boxes.hpp"

namespace {

using bridge_testing::make_frame;

TEST(identity_test, a_stamped_frame_counts_once_and_keeps_its_identity_when_passed_on) {
    auto f = make_frame("fern@Otto", "fern@Eva", "Hallo");
    const auto before = f;
    ASSERT_TRUE(nodebridge::stamp(f));
    // The texts, the lengths and the other fields stay; only bytes behind the sender's text change.
    EXPECT_EQ(f.slot.suser.str(), "fern@Otto");
    EXPECT_EQ(f.slot.euser.str(), "fern@Eva");
    EXPECT_EQ(f.slot.data.str(), "Hallo");
    EXPECT_EQ(f.filler, 0);
    EXPECT_EQ(std::memcmp(formats::bytes_of(f) + 162, formats::bytes_of(before) + 162, 582 - 162), 0);
    EXPECT_TRUE(nodebridge::first_time(f));
    EXPECT_FALSE(nodebridge::first_time(f));
    auto copy = f;  // as a bridge passes it on
    EXPECT_FALSE(nodebridge::first_time(copy));
}

TEST(identity_test, the_same_text_sent_twice_is_two_messages) {
    auto a = make_frame("fern@Otto", "fern@Eva", "Nochmal");
    auto b = a;
    nodebridge::stamp(a);
    nodebridge::stamp(b);
    EXPECT_TRUE(nodebridge::first_time(a));
    EXPECT_TRUE(nodebridge::first_time(b));
}

// Bytes left behind the lengths by an earlier message, a stamp among them, never make another
// message look like one seen: the check covers the texts as sent.
TEST(identity_test, a_stamp_left_behind_a_shorter_text_does_not_count) {
    auto first = make_frame("fern@Otto", "fern@Eva", "Eine lange erste Nachricht");
    nodebridge::stamp(first);
    ASSERT_TRUE(nodebridge::first_time(first));
    struct row {
        const char* why;
        std::string suser, euser, data;
        std::uint8_t typ;
    };
    for (const row& r : std::vector<row>{
             {"shorter text", "fern@Otto", "fern@Eva", "Kurz", formats::t_mes},
             {"other recipient", "fern@Otto", "fern@Udo", "Eine lange erste Nachricht", formats::t_mes},
             {"shorter sender", "fern@Ott", "fern@Eva", "Eine lange erste Nachricht", formats::t_mes},
             {"other type", "fern@Otto", "fern@Eva", "Eine lange erste Nachricht", formats::t_cha},
         }) {
        auto next = first;  // the old bytes stay behind the new texts, as the mailbox leaves them
        next.slot.typ = r.typ;
        next.slot.suser.len = static_cast<std::uint8_t>(r.suser.size());
        std::memcpy(next.slot.suser.chars, r.suser.data(), r.suser.size());
        next.slot.euser.len = static_cast<std::uint8_t>(r.euser.size());
        std::memcpy(next.slot.euser.chars, r.euser.data(), r.euser.size());
        next.slot.data.len = static_cast<std::uint8_t>(r.data.size());
        std::memcpy(next.slot.data.chars, r.data.data(), r.data.size());
        EXPECT_TRUE(nodebridge::first_time(next)) << r.why;
        EXPECT_TRUE(nodebridge::first_time(next)) << r.why << ": without a stamp of its own, every time";
    }
}

TEST(identity_test, full_texts_put_the_stamp_elsewhere_or_fall_back_to_the_contents) {
    // A 255-character text: the stamp goes behind the sender.
    auto a = make_frame("fern@Otto", "fern@Eva", std::string(255, 'x'));
    ASSERT_TRUE(nodebridge::stamp(a));
    EXPECT_TRUE(nodebridge::first_time(a));
    EXPECT_FALSE(nodebridge::first_time(a));
    // A long sender too: behind the recipient.
    auto b = make_frame("fern@" + std::string(155, 's'), "fern@Eva", std::string(255, 'x'));
    ASSERT_TRUE(nodebridge::stamp(b));
    EXPECT_TRUE(nodebridge::first_time(b));
    EXPECT_FALSE(nodebridge::first_time(b));
    // No room anywhere: the filler marks it, and it is known by its contents.
    auto c = make_frame("fern@" + std::string(155, 's'), "fern@" + std::string(155, 'e'), std::string(250, 'y'));
    EXPECT_FALSE(nodebridge::stamp(c));
    EXPECT_EQ(c.filler, nodebridge::frame_by_contents);
    EXPECT_TRUE(nodebridge::first_time(c));
    EXPECT_FALSE(nodebridge::first_time(c));
    // An older box's frame, filler 0 and no stamp: handled every time it comes.
    auto d = make_frame("fern@Otto", "fern@Eva", "Alt");
    EXPECT_TRUE(nodebridge::first_time(d));
    EXPECT_TRUE(nodebridge::first_time(d));
}

TEST(identity_test, the_memory_of_identities_is_bounded_and_keeps_the_recent_ones) {
    auto f = make_frame("fern@Otto", "fern@Eva", "Zahl");
    std::vector<formats::frame_typ> recent;
    for (int i = 0; i < 20000; ++i) {
        auto g = f;
        nodebridge::stamp(g);
        ASSERT_TRUE(nodebridge::first_time(g));
        if (i >= 20000 - 4000) recent.push_back(g);
    }
    for (const auto& g : recent) EXPECT_FALSE(nodebridge::first_time(g));
}

}  // namespace
