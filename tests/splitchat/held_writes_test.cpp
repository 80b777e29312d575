// Held writes: the records a copy changes together reach the file together, and the file still
// passes through every state of each record, in order.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "formats/swap.hpp"
#include "tests/splitchat/chat_records.hpp"
#include "tests/support/test_support.hpp"
#include "units/chat/chat.hpp"

namespace {

using formats::swap_typ;

class held_writes : public chat_testing::chat_records {
protected:
    held_writes() : chat_records(formats::swap_file_size) {}
    void SetUp() override {
        chat_records::SetUp();
        // Lines 1 and 3 take part; the unit acts as line 2 from here on.
        as_line(1);
        chat::join("Hans");
        as_line(3);
        chat::join("Udo");
        as_line(2);
        chat::join("Eva");
        swap_typ rec{};
        ASSERT_TRUE(chat::present(1, rec));
        ASSERT_TRUE(chat::present(3, rec));
        watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, file.c_str(), IN_MODIFY), 0);
    }
    void TearDown() override {
        if (watch >= 0) ::close(watch);
        chat_records::TearDown();
    }
    // The record that `writer` holds in the file for `reader`, as the bytes stand.
    swap_typ in_file(std::uint8_t writer, std::uint8_t reader) {
        auto bytes = test_support::read_bytes(file);
        swap_typ rec{};
        std::memcpy(&rec, bytes.data() + formats::swap_position(writer, reader), sizeof rec);
        return rec;
    }
    static std::string text_of(const swap_typ& rec) {
        return std::string(reinterpret_cast<const char*>(rec.data), rec.count);
    }
    // How many writes the file has seen since the last look: each write is one event, as long
    // as the events are read between writes; none at all tells that nothing was written.
    bool written_since() {
        alignas(inotify_event) char buf[4096];
        bool any = false;
        while (::read(watch, buf, sizeof buf) > 0) any = true;
        return any;
    }
    int watch = -1;
};

TEST_F(held_writes, text_for_two_lines_reaches_the_file_only_when_released_and_then_whole) {
    written_since();
    chat::hold_writes();
    EXPECT_EQ(chat::offer(1, "Hallo").taken, 5u);
    EXPECT_EQ(chat::offer(3, "Hallo").taken, 5u);
    EXPECT_FALSE(written_since()) << "a held record was written";
    EXPECT_EQ(in_file(2, 1).count, 0);
    EXPECT_EQ(in_file(2, 3).count, 0);
    chat::release_writes();
    EXPECT_TRUE(written_since());
    EXPECT_EQ(text_of(in_file(2, 1)), "Hallo");
    EXPECT_EQ(text_of(in_file(2, 3)), "Hallo");
    // The records read whole where they are meant to be read.
    swap_typ rec{};
    as_line(1);
    EXPECT_EQ(chat::read_swap(rec, 2), chat::seal::ours);
    EXPECT_EQ(text_of(rec), "Hallo");
    as_line(3);
    EXPECT_EQ(chat::read_swap(rec, 2), chat::seal::ours);
    EXPECT_EQ(text_of(rec), "Hallo");
}

TEST_F(held_writes, a_record_changed_again_while_held_is_written_first) {
    chat::hold_writes();
    ASSERT_EQ(chat::offer(2, "abc").taken, 3u);  // the own inbox
    EXPECT_EQ(in_file(2, 2).count, 0) << "held, not written";
    swap_typ own{};
    chat::begin_look();
    ASSERT_EQ(chat::read_swap(own, 2), chat::seal::ours);
    EXPECT_EQ(text_of(own), "abc") << "within a look the own record is what was last written";
    own.count = 0;
    chat::write_swap(own, 2);
    EXPECT_EQ(text_of(in_file(2, 2)), "abc") << "the state before the change never reached the file";
    chat::write_held_now();
    EXPECT_EQ(in_file(2, 2).count, 0);
    chat::end_look();
    chat::release_writes();
}

TEST_F(held_writes, nested_holds_write_at_the_outer_release_and_reads_see_what_is_held) {
    chat::hold_writes();
    chat::hold_writes();
    ASSERT_EQ(chat::offer(1, "x").taken, 1u);
    chat::release_writes();
    EXPECT_EQ(in_file(2, 1).count, 0) << "the inner release wrote";
    chat::release_writes();
    EXPECT_EQ(text_of(in_file(2, 1)), "x");

    // A read of the own record from the file (outside a look) finds what was held in it.
    chat::hold_writes();
    ASSERT_EQ(chat::offer(2, "yz").taken, 2u);
    swap_typ own{};
    ASSERT_EQ(chat::read_swap(own, 2), chat::seal::ours);
    EXPECT_EQ(text_of(own), "yz");
    EXPECT_EQ(text_of(in_file(2, 2)), "yz");
    chat::release_writes();
}

TEST_F(held_writes, leaving_writes_what_is_held_and_holds_nothing_after) {
    chat::hold_writes();
    ASSERT_EQ(chat::offer(3, "bis bald").taken, 8u);
    chat::leave();
    const swap_typ out = in_file(2, 3);
    EXPECT_EQ(text_of(out), "bis bald");
    EXPECT_EQ(out.state, formats::swap_left);
    EXPECT_EQ(in_file(2, 2).state, formats::swap_left);
    // Nothing is held any more: a write goes to the file at once.
    written_since();
    chat::join("Eva");
    EXPECT_TRUE(written_since());
    EXPECT_EQ(in_file(2, 2).state, formats::swap_joined);
}

}  // namespace
