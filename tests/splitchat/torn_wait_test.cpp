// A record that stays torn (a damaged swap file, a writer that died in the middle of a write):
// the sender waits for it no longer than it waits for a receiver that takes nothing, then counts
// that session of the line as gone; a new session of the line is believed again.
#include <gtest/gtest.h>

#include "formats/swap.hpp"
#include "platform/wait_clock/wait_clock.hpp"
#include "tests/splitchat/chat_records.hpp"
#include "units/chat/chat.hpp"

namespace {

// The records alone, on the held clock.
class torn_wait : public chat_testing::chat_records {
protected:
    torn_wait() : chat_records(formats::swap_file_size) {}
    void SetUp() override {
        wait_clock::use_manual(1000);
        chat_records::SetUp();
    }
};

TEST_F(torn_wait, a_record_that_stays_torn_is_given_up_after_the_stall_time) {
    ASSERT_EQ(chat::stall_ms, 30000) << "the unit's reset gives the stall time it starts with";
    as_line(1);
    chat::join("Hans");
    as_line(2);
    chat::join("Eva");
    formats::swap_typ rec{};
    ASSERT_TRUE(chat::present(1, rec));
    chat::offer_result r = chat::offer(1, "Hallo");
    EXPECT_EQ(r.taken, 5u);
    EXPECT_FALSE(r.gone);

    // Line 1's record for line 2 no longer reads whole.
    poke(formats::swap_position(1, 2) + 2, {'X'});
    ASSERT_EQ(chat::read_swap(rec, 1), chat::seal::torn);
    r = chat::offer(1, "mehr");
    EXPECT_EQ(r.taken, 0u) << "nothing is added for a line whose record cannot be read";
    EXPECT_FALSE(r.gone) << "a torn record is waited for a while first";
    wait_clock::advance_ms(chat::stall_ms / 2);
    r = chat::offer(1, "mehr");
    EXPECT_EQ(r.taken, 0u);
    EXPECT_FALSE(r.gone) << "given up before the stall time was over";
    wait_clock::advance_ms(chat::stall_ms / 2 + 1);
    r = chat::offer(1, "mehr");
    EXPECT_EQ(r.taken, 0u);
    EXPECT_TRUE(r.gone) << "still waiting for a torn record after the stall time";

    // The line joins anew: its new session's record is whole and believed.
    as_line(1);
    chat::join("Hans");
    as_line(2);
    EXPECT_TRUE(chat::present(1, rec));
    r = chat::offer(1, "wieder da");
    EXPECT_EQ(r.taken, 9u);
    EXPECT_FALSE(r.gone);
}

}  // namespace
