// The delivery between chat copies: real processes on one swap file, bursts at once, a slow receiver, torn and foreign records.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/swap.hpp"
#include "tests/fossil/peers.hpp"
#include "tests/support/test_support.hpp"
#include "units/chat/chat.hpp"
#include "units/my_dos/my_dos.hpp"

namespace {

using formats::swap_typ;

std::string swap_peer() { return std::string(ORBIT_BIN) + "/../tests/swap_peer"; }

// The stream line s sends to each of its peers, as swap_peer builds it.
std::string expected_stream(int s, int messages) {
    std::string text;
    for (int i = 0; i < messages; ++i) text += std::to_string(s) + ":" + std::to_string(i) + (i % 7 == 0 ? "\r" : " ");
    return text + "#";
}

std::size_t first_difference(const std::string& a, const std::string& b) {
    return static_cast<std::size_t>(std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), b.size())), b.begin()).first - a.begin());
}

struct peer_run {
    int line;
    long slow_us;
};

// Every record in the file is whole, sealed or empty, and keeps its text inside the 9976 bytes.
void expect_records_in_bounds(const std::filesystem::path& file) {
    auto bytes = testing_support::read_bytes(file);
    ASSERT_LE(bytes.size(), static_cast<std::size_t>(formats::swap_file_size));
    EXPECT_EQ(bytes.size() % formats::swap_record_size, 0u);
    for (std::size_t at = 0; at + formats::swap_record_size <= bytes.size(); at += formats::swap_record_size) {
        swap_typ rec;
        std::memcpy(&rec, bytes.data() + at, sizeof rec);
        if (chat::tail_of(rec).magic != chat::magic) continue;
        EXPECT_LE(rec.count, chat::text_room) << "record at " << at;
    }
}

// Returns how often the senders found no room and waited.
long run_peers(const std::vector<peer_run>& runs, const std::string& lines, int messages, int burst,
               const std::map<std::string, std::string>& env = {}) {
    testing_support::temp_dir dir;
    const std::string file = (dir / "ch_swap.krl").string();
    testing_support::write_bytes(file, std::vector<std::uint8_t>(formats::swap_writer_size, 0));
    std::vector<pid_t> pids;
    for (const auto& r : runs)
        pids.push_back(fossil_peers::spawn(swap_peer(), {file, std::to_string(r.line), lines, std::to_string(messages),
                                                         std::to_string(burst), std::to_string(r.slow_us), dir.str()},
                                           env));
    for (pid_t p : pids) EXPECT_EQ(fossil_peers::wait_child(p, 250000), 0);
    for (char rc : lines)
        for (char sc : lines) {
            int r = rc - '0', s = sc - '0';
            std::string got = testing_support::read_text(dir / ("from" + std::to_string(s) + ".to" + std::to_string(r)));
            const std::string want = expected_stream(s, messages);
            EXPECT_TRUE(got == want) << "from line " << s << " to line " << r << ": " << got.size()
                                     << " bytes, expected " << want.size() << ", first difference at offset "
                                     << first_difference(got, want);
        }
    expect_records_in_bounds(file);
    long waits = 0;
    for (const auto& r : runs) waits += std::stol(testing_support::read_text(dir / ("waits" + std::to_string(r.line))));
    return waits;
}

// Four copies send to all four lines at once, far more than a record holds, while line 3 is
// slow to take its inbox: every text arrives once and in order.
TEST(chat_delivery, four_copies_in_bursts_with_a_slow_receiver) {
    EXPECT_GT(run_peers({{1, 0}, {2, 0}, {3, 5000}, {4, 0}}, "1234", 5000, 300), 0) << "nobody had to wait for room";
}

// Two copies whose bursts are each larger than the other's room send to each other at once:
// neither waits for the other for ever.
TEST(chat_delivery, two_copies_with_bursts_larger_than_the_room) {
    EXPECT_GT(run_peers({{2, 0}, {4, 1000}}, "24", 6000, 2500), 0);
}

// Where the file system reports no changes, the copies look at the file in short intervals.
TEST(chat_delivery, without_change_reports_the_timed_look_delivers_all_the_same) {
    EXPECT_GT(run_peers({{1, 0}, {3, 3000}}, "13", 3000, 400, {{"ORBIT_SWAP_WATCH", "poll"}}), 0);
}

// A copy killed without leaving keeps its state 4 and takes nothing: once its room is used up, a
// sender gives it up after the stall time instead of waiting for ever, and it is no longer
// counted as present.
TEST(chat_delivery, a_receiver_that_died_without_leaving_is_given_up) {
    testing_support::temp_dir dir;
    const std::string file = (dir / "ch_swap.krl").string();
    testing_support::write_bytes(file, std::vector<std::uint8_t>(formats::swap_writer_size, 0));
    pid_t dead = fossil_peers::spawn(swap_peer(), {file, "2", "12", "0", "1", "-1", dir.str()}, {});
    pid_t sender = fossil_peers::spawn(swap_peer(), {file, "1", "12", "4000", "100", "0", dir.str(), "1500"}, {});
    auto state = [&](int w, int r) {
        auto bytes = testing_support::read_bytes(file);
        std::size_t at = static_cast<std::size_t>(formats::swap_position(static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(r)));
        return at < bytes.size() ? bytes[at] : 0;
    };
    testing_support::wait_until([&] { return state(1, 2) == formats::swap_joined && state(2, 1) == formats::swap_joined; });
    kill(dead, SIGKILL);
    EXPECT_EQ(fossil_peers::wait_child(dead), 128 + SIGKILL);
    EXPECT_EQ(state(2, 1), formats::swap_joined) << "the killed copy never left";
    EXPECT_EQ(fossil_peers::wait_child(sender, 60000), 0);
    EXPECT_EQ(testing_support::read_text(dir / "from1.to1"), expected_stream(1, 4000));
    EXPECT_GT(std::stol(testing_support::read_text(dir / "waits1")), 0);
}

// In one process, the unit as line 1 and as line 2 in turn, on a file of its own.
class chat_records : public ::testing::Test {
protected:
    void SetUp() override {
        file = (dir / "ch_swap.krl").string();
        testing_support::write_bytes(file, std::vector<std::uint8_t>(formats::swap_writer_size, 0));
        my_dos::start_up(my_dos::version::splitchat);
    }
    void TearDown() override {
        if (chat::swap_file.handle) my_dos::_close(chat::swap_file);
    }
    void as_line(std::uint8_t line) {
        if (chat::swap_file.handle) my_dos::_close(chat::swap_file);
        chat::own_line = line;
        ASSERT_TRUE(chat::open_swap(file));
    }
    void poke(std::int32_t at, std::vector<std::uint8_t> bytes) {
        int fd = ::open(file.c_str(), O_WRONLY);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    testing_support::temp_dir dir;
    std::string file;
};

TEST_F(chat_records, presence_comes_from_the_record_written_for_this_line) {
    as_line(1);
    chat::join("Hans Meier");
    as_line(2);
    swap_typ rec{};
    EXPECT_TRUE(chat::present(1, rec));
    EXPECT_EQ(rec.name.str(), "Hans Meier");
    EXPECT_EQ(rec.from_line, 1);
    EXPECT_FALSE(chat::present(3, rec)) << "a record behind the end of the file is empty";
    EXPECT_EQ(rec.state, 0);
    as_line(1);
    chat::leave();
    as_line(2);
    EXPECT_FALSE(chat::present(1, rec));
    EXPECT_EQ(rec.state, formats::swap_left);
}

TEST_F(chat_records, a_torn_record_is_detected_and_not_believed) {
    as_line(1);
    chat::join("Hans");
    as_line(2);
    swap_typ rec{};
    ASSERT_EQ(chat::read_swap(rec, 1), chat::seal::ours);
    // The name of a newer write has arrived, the rest of the record is still the old one.
    poke(formats::swap_position(1, 2) + 2, {'X'});
    EXPECT_EQ(chat::read_swap(rec, 1), chat::seal::torn);
    EXPECT_FALSE(chat::present(1, rec));
}

TEST_F(chat_records, an_overlong_count_and_name_are_cut_to_their_fields) {
    as_line(2);
    // A record of another writer: count 0xFFFF, name length 200.
    poke(formats::swap_position(3, 2), {4, 200});
    poke(formats::swap_position(3, 2) + 43, {0xFF, 0xFF});
    swap_typ rec{};
    EXPECT_EQ(chat::read_swap(rec, 3), chat::seal::foreign);
    EXPECT_EQ(rec.count, formats::swap_data_size);
    EXPECT_EQ(rec.name.len, 40);
    EXPECT_FALSE(chat::present(3, rec)) << "no presence without our seal";
}

}  // namespace
