// The chat's wait while its caller keeps typing: a wait that ends at once for the keys waiting
// on the line must still tell the copy that another copy has written meanwhile, or the copy
// goes on with what it read before (another line's text and acknowledgement unseen) for as long
// as the keys keep coming.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "formats/swap.hpp"
#include "platform/fossil/fossil_driver.hpp"
#include "tests/fossil/driver_call.hpp"
#include "tests/fossil/line_pair.hpp"
#include "tests/fossil/peers.hpp"
#include "tests/splitchat/chat_records.hpp"
#include "tests/support/test_support.hpp"
#include "units/chat/chat.hpp"
#include "units/fossil/fossil.hpp"

namespace {

using fossil_test::call;

class busy_line : public chat_testing::chat_records {
protected:
    busy_line() : chat_records(formats::swap_file_size) {}
};

// Line 1, another process, sends "Hallo" to line 2 between line 2's look at the records and its
// wait, while line 2's caller has keys waiting on the line; each step waits for the other's.
TEST_F(busy_line, another_copys_text_is_seen_while_keys_wait_on_the_line) {
    int down[2], up[2];
    ASSERT_EQ(::pipe(down), 0);
    ASSERT_EQ(::pipe(up), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::close(down[1]);
        ::close(up[0]);
        as_line(1);
        chat::join("Hans");
        char k = 0;
        if (::write(up[1], &k, 1) != 1 || ::read(down[0], &k, 1) != 1) ::_exit(1);
        k = chat::offer(2, "Hallo").taken == 5 ? 'y' : 'n';
        if (::write(up[1], &k, 1) != 1) ::_exit(1);
        ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    char k = 0;
    ASSERT_EQ(::read(up[0], &k, 1), 1) << "line 1 did not join";

    fossil_test::line_pair line(36);
    const int port = line.com() - 1;
    ASSERT_EQ(call(port, 0x04).ax, fossil_driver::signature);
    fossil::comport = static_cast<std::int16_t>(port);
    as_line(2);
    chat::join("Erika");
    chat::start_watch();
    ASSERT_TRUE(chat::watching_changes()) << "the test's directory reports no changes";
    // The copy settles: what its own writes left in the watch is taken.
    chat::wait_for_change(0, false, false);

    // A pass: the look finds nothing from line 1.
    chat::begin_look();
    ASSERT_FALSE(chat::pull(1));
    // Line 1 writes its text, and the caller types on.
    ASSERT_EQ(::write(down[1], &k, 1), 1);
    ASSERT_EQ(::read(up[0], &k, 1), 1);
    ASSERT_EQ(k, 'y') << "line 1 could not send";
    EXPECT_EQ(fossil_peers::wait_child(other, 60000), 0);
    line.type("abcdefghijklmnopqrstuvwxyz");
    ASSERT_TRUE(call(port, 0x03).ah() & 0x01) << "the keys are not in the driver's ring";

    // The wait ends at once for the keys. The next pass takes line 1's text.
    chat::wait_for_change(5000, false, true);
    chat::begin_look();
    EXPECT_TRUE(chat::pull(1)) << "line 1's text was not seen while keys waited on the line";
    formats::swap_typ own{};
    ASSERT_EQ(chat::read_swap(own, 2), chat::seal::ours);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(own.data), own.count), "Hallo");
    chat::end_look();
    ::close(down[1]);
    ::close(up[0]);
}

}  // namespace
