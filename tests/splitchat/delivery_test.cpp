// The delivery between chat copies: real processes on one swap file, bursts at once, a slow receiver, torn and foreign records.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/swap.hpp"
#include "tests/fossil/peers.hpp"
#include "tests/splitchat/chat_records.hpp"
#include "tests/support/test_support.hpp"
#include "units/chat/chat.hpp"
#include "units/my_dos/my_dos.hpp"

namespace {

using formats::swap_typ;

std::string swap_peer() { return SWAP_PEER; }

// The stream line s sends to each of its peers, as swap_peer builds it.
std::string expected_stream(int s, int messages) {
    std::string text;
    for (int i = 0; i < messages; ++i) text += std::to_string(s) + ":" + std::to_string(i) + (i % 7 == 0 ? "\r" : " ");
    return text + "#";
}

std::size_t first_difference(const std::string& a, const std::string& b) {
    return static_cast<std::size_t>(
        std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), b.size())), b.begin())
            .first -
        a.begin());
}

struct peer_run {
    int line;
    long slow_us;
    bool unmarked = false;  // a copy without presence locks
};

// Every record in the file is whole, sealed or empty, and keeps its text inside the 9976 bytes.
void expect_records_in_bounds(const std::filesystem::path& file) {
    auto bytes = test_support::read_bytes(file);
    ASSERT_LE(bytes.size(), static_cast<std::size_t>(formats::swap_file_size));
    EXPECT_EQ(bytes.size() % formats::swap_record_size, 0u);
    for (std::size_t at = 0; at + formats::swap_record_size <= bytes.size(); at += formats::swap_record_size) {
        swap_typ rec;
        std::memcpy(&rec, bytes.data() + at, sizeof rec);
        if (chat::tail_of(rec).magic != chat::magic && chat::tail_of(rec).magic != chat::marked) continue;
        EXPECT_LE(rec.count, chat::text_room) << "record at " << at;
    }
}

// Returns how often the senders found no room and waited.
long run_peers(const std::vector<peer_run>& runs, const std::string& lines, int messages, int burst,
               const std::map<std::string, std::string>& env = {}) {
    test_support::temp_dir dir;
    const std::string file = (dir / "ch_swap.krl").string();
    test_support::write_bytes(file, std::vector<std::uint8_t>(formats::swap_writer_size, 0));
    std::vector<pid_t> pids;
    for (const auto& r : runs) {
        auto peer_env = env;
        if (r.unmarked) peer_env["SWAP_PEER_UNMARKED"] = "1";
        pids.push_back(fossil_peers::spawn(swap_peer(),
                                           {file, std::to_string(r.line), lines, std::to_string(messages),
                                            std::to_string(burst), std::to_string(r.slow_us), dir.str()},
                                           peer_env));
    }
    for (pid_t p : pids) EXPECT_EQ(fossil_peers::wait_child(p, 250000), 0);
    for (char rc : lines)
        for (char sc : lines) {
            int r = rc - '0', s = sc - '0';
            std::string got = test_support::read_text(dir / ("from" + std::to_string(s) + ".to" + std::to_string(r)));
            const std::string want = expected_stream(s, messages);
            EXPECT_TRUE(got == want) << "from line " << s << " to line " << r << ": " << got.size()
                                     << " bytes, expected " << want.size() << ", first difference at offset "
                                     << first_difference(got, want);
        }
    expect_records_in_bounds(file);
    long waits = 0;
    for (const auto& r : runs) waits += std::stol(test_support::read_text(dir / ("waits" + std::to_string(r.line))));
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

// Copies with presence locks and copies that know nothing of them chat with each other.
TEST(chat_delivery, copies_with_and_without_locks_chat_with_each_other) {
    EXPECT_GT(run_peers({{1, 0}, {2, 2000, true}, {3, 0}, {4, 0, true}}, "1234", 3000, 300), 0);
}

// A copy with a lock killed without leaving keeps its state 4, but its lock goes with it: a
// sender drops what waits for it at once, long before the stall time, and it is no longer
// counted as present. Locally a thread of the sender's sleeps on the receiver's lock; with the
// timed look (as on a cluster mount, whose lock server a client leaving with such waits can
// stall) no thread waits on a lock and each look sees the lock go.
TEST(chat_delivery, a_receiver_killed_with_its_lock_is_dropped_at_once) {
    struct look_case {
        const char* name;
        std::map<std::string, std::string> env;
        bool lock_waiter;
    };
    const look_case cases[] = {{"watched", {}, true}, {"timed look", {{"ORBIT_SWAP_WATCH", "poll"}}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::temp_dir dir;
        const std::string file = (dir / "ch_swap.krl").string();
        test_support::write_bytes(file, std::vector<std::uint8_t>(formats::swap_writer_size, 0));
        pid_t dead = fossil_peers::spawn(swap_peer(), {file, "2", "12", "0", "1", "-1", dir.str()}, c.env);
        // The stall time is far beyond the deadline below.
        pid_t sender = fossil_peers::spawn(swap_peer(), {file, "1", "12", "20000", "100", "0", dir.str(), "600000"},
                                           c.env);
        auto state = [&](int w, int r) {
            auto bytes = test_support::read_bytes(file);
            std::size_t at = static_cast<std::size_t>(
                formats::swap_position(static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(r)));
            return at < bytes.size() ? bytes[at] : 0;
        };
        test_support::wait_until(
            [&] { return state(1, 2) == formats::swap_joined && state(2, 1) == formats::swap_joined; });
        // The sender's stream to the receiver is full before the receiver dies.
        test_support::wait_until([&] {
            auto bytes = test_support::read_bytes(file);
            swap_typ rec{};
            const std::size_t at = static_cast<std::size_t>(formats::swap_position(1, 2));
            if (at + sizeof rec > bytes.size()) return false;
            std::memcpy(&rec, bytes.data() + at, sizeof rec);
            return rec.count == chat::text_room;
        });
        // The sender has seen the receiver present, waiting for room: its threads are what they
        // stay until the receiver goes.
        const auto threads = [&] {
            std::size_t n = 0;
            for ([[maybe_unused]] const auto& t :
                 std::filesystem::directory_iterator("/proc/" + std::to_string(sender) + "/task"))
                ++n;
            return n;
        };
        if (c.lock_waiter) {
            EXPECT_TRUE(test_support::wait_until([&] { return threads() > 1; })) << "no thread waits on the lock";
        } else {
            EXPECT_EQ(threads(), 1u);
        }
        kill(dead, SIGKILL);
        EXPECT_EQ(fossil_peers::wait_child(dead), 128 + SIGKILL);
        EXPECT_EQ(state(2, 1), formats::swap_joined) << "the killed copy never left";
        EXPECT_EQ(fossil_peers::wait_child(sender, 120000), 0);
        EXPECT_EQ(test_support::read_text(dir / "from1.to1"), expected_stream(1, 20000));
    }
}

// A copy without a lock killed without leaving keeps its state 4 and takes nothing: once its
// room is used up, a sender gives it up after the stall time instead of waiting for ever, and
// it is no longer counted as present.
TEST(chat_delivery, a_receiver_that_died_without_leaving_is_given_up) {
    test_support::temp_dir dir;
    const std::string file = (dir / "ch_swap.krl").string();
    test_support::write_bytes(file, std::vector<std::uint8_t>(formats::swap_writer_size, 0));
    const std::map<std::string, std::string> unmarked{{"SWAP_PEER_UNMARKED", "1"}};
    pid_t dead = fossil_peers::spawn(swap_peer(), {file, "2", "12", "0", "1", "-1", dir.str()}, unmarked);
    pid_t sender = fossil_peers::spawn(swap_peer(), {file, "1", "12", "4000", "100", "0", dir.str(), "1500"}, unmarked);
    auto state = [&](int w, int r) {
        auto bytes = test_support::read_bytes(file);
        std::size_t at = static_cast<std::size_t>(
            formats::swap_position(static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(r)));
        return at < bytes.size() ? bytes[at] : 0;
    };
    test_support::wait_until([&] { return state(1, 2) == formats::swap_joined && state(2, 1) == formats::swap_joined; });
    kill(dead, SIGKILL);
    EXPECT_EQ(fossil_peers::wait_child(dead), 128 + SIGKILL);
    EXPECT_EQ(state(2, 1), formats::swap_joined) << "the killed copy never left";
    EXPECT_EQ(fossil_peers::wait_child(sender, 60000), 0);
    EXPECT_EQ(test_support::read_text(dir / "from1.to1"), expected_stream(1, 4000));
    EXPECT_GT(std::stol(test_support::read_text(dir / "waits1")), 0);
}

// In one process, the unit as line 1 and as line 2 in turn, on a file of its own.
using chat_testing::chat_records;

TEST_F(chat_records, the_reset_gives_up_the_file_the_line_and_the_settings) {
    as_line(3);
    ASSERT_EQ(chat::claim_line(), chat::claim::ours);
    chat::join("Hans");
    chat::stall_ms = 5;
    const std::uint32_t first = chat::epoch;
    ASSERT_NE(first, 0u);
    chat::reset();
    EXPECT_EQ(chat::swap_file.handle, 0) << "the swap file stays open";
    EXPECT_EQ(chat::own_line, 1);
    EXPECT_EQ(chat::stall_ms, 30000);
    EXPECT_EQ(chat::epoch, 0u);
    EXPECT_TRUE(chat::swap_host_path.empty());
    // The line's lock went with the reset: another open of the file may claim it at once.
    chat::own_line = 3;
    ASSERT_TRUE(chat::open_swap(file));
    EXPECT_EQ(chat::claim_line(), chat::claim::ours);
}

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

// Two copies in two processes, step by step: this process is line 1, a child forked from it is
// line 2 and runs the steps it is told, one at a time, answering with what each found. A copy
// "crashes" by opening and joining anew without leaving: its memory is gone, the file is as it
// left it.
class two_copies : public ::testing::Test {
protected:
    using step = std::function<std::string()>;

    void SetUp() override {
        file = (dir / "ch_swap.krl").string();
        test_support::write_bytes(file, std::vector<std::uint8_t>(formats::swap_writer_size, 0));
        my_dos::start_up(my_dos::version::splitchat);
    }
    void TearDown() override {
        if (child > 0) {
            ::close(to_child);
            fossil_peers::wait_child(child, 60000);
        }
        chat::reset();
    }
    // Line `line` in this process, a new session of it.
    void start(std::uint8_t line) {
        if (chat::swap_file.handle) my_dos::_close(chat::swap_file);
        chat::own_line = line;
        ASSERT_TRUE(chat::open_swap(file));
        chat::join("line " + std::to_string(line));
    }
    // Forks line 2 with its steps; it starts its first session at once.
    void fork_line_2(std::vector<step> steps) {
        int down[2], up[2];
        ASSERT_EQ(pipe(down), 0);
        ASSERT_EQ(pipe(up), 0);
        child = fork();
        if (child == 0) {
            ::close(down[1]);
            ::close(up[0]);
            start(2);
            const std::uint32_t ready = 0;
            if (::write(up[1], &ready, 4) != 4) _exit(1);
            unsigned char k;
            while (::read(down[0], &k, 1) == 1) {
                const std::string r = k < steps.size() ? steps[k]() : std::string("?");
                const std::uint32_t n = static_cast<std::uint32_t>(r.size());
                if (::write(up[1], &n, 4) != 4 || ::write(up[1], r.data(), n) != static_cast<ssize_t>(n)) _exit(1);
            }
            _exit(0);
        }
        ::close(down[0]);
        ::close(up[1]);
        to_child = down[1];
        from_child = up[0];
        std::uint32_t ready = 1;
        ASSERT_EQ(::read(from_child, &ready, 4), 4);
        ASSERT_EQ(ready, 0u) << "line 2 has joined";
    }
    std::string in_child(unsigned char k) {
        EXPECT_EQ(::write(to_child, &k, 1), 1);
        std::uint32_t n = 0;
        if (::read(from_child, &n, 4) != 4) return "(child gone)";
        std::string r(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            ssize_t m = ::read(from_child, r.data() + got, n - got);
            if (m <= 0) return "(child gone)";
            got += static_cast<std::size_t>(m);
        }
        return r;
    }
    // Everything waiting for this line, shown (taken from the inbox) as the chat shows it.
    static std::string take_all() {
        std::string out;
        swap_typ own{};
        for (int round = 0; round < 20; ++round) {
            chat::read_swap(own, chat::own_line);
            if (own.count > 0) {
                out.append(reinterpret_cast<const char*>(own.data), own.count);
                own.count = 0;
                chat::write_swap(own, chat::own_line);
                continue;
            }
            if (!chat::pull()) break;
        }
        return out;
    }
    static std::string send(std::uint8_t t, const std::string& text) {
        swap_typ rec{};
        chat::present(t, rec);  // follows the receiver's session
        return std::to_string(chat::offer(t, text).taken);
    }
    std::vector<std::uint8_t> bytes_at(std::int32_t at) {
        auto all = test_support::read_bytes(file);
        return std::vector<std::uint8_t>(all.begin() + at, all.begin() + at + formats::swap_record_size);
    }
    void put_bytes(std::int32_t at, const std::vector<std::uint8_t>& b) {
        int fd = ::open(file.c_str(), O_WRONLY);
        ASSERT_EQ(::pwrite(fd, b.data(), b.size(), at), static_cast<ssize_t>(b.size()));
        ::close(fd);
    }

    test_support::temp_dir dir;
    std::string file;
    pid_t child = -1;
    int to_child = -1, from_child = -1;
};

// A copy that rejoins after a crash neither sends again what the other has taken, nor takes
// again what it had taken itself.
TEST_F(two_copies, a_copy_rejoining_after_a_crash_resends_nothing_already_taken) {
    start(1);
    fork_line_2({take_all, [] { return send(1, "drei"); }, [] { return send(1, "vier"); }});
    EXPECT_EQ(send(2, "eins"), "4");
    EXPECT_EQ(in_child(0), "eins");
    EXPECT_EQ(in_child(1), "4");
    EXPECT_EQ(take_all(), "drei");
    start(1);  // crashed and back
    EXPECT_EQ(take_all(), "") << "nothing comes again";
    EXPECT_EQ(send(2, "zwei"), "4");
    EXPECT_EQ(in_child(0), "zwei") << "what was taken is not sent again";
    EXPECT_EQ(in_child(2), "4");
    EXPECT_EQ(take_all(), "vier");
}

// The receiver killed after it moved text into its inbox and before it wrote the
// acknowledgement: the restarted receiver shows that inbox once, and the sender, which never
// saw the acknowledgement, does not deliver the text again to the new session.
TEST_F(two_copies, a_copy_killed_between_its_inbox_and_its_acknowledgement) {
    start(1);
    fork_line_2({take_all,
                 [] {
                     // Takes the text into the inbox (and acknowledges it), nothing shown yet.
                     return std::string(chat::pull() ? "pulled" : "nothing");
                 },
                 [this] {
                     // Crashed and back: a new session on the file as it was left.
                     if (chat::swap_file.handle) my_dos::_close(chat::swap_file);
                     chat::own_line = 2;
                     if (!chat::open_swap(file)) return std::string("no file");
                     chat::join("line 2");
                     return std::string("back");
                 }});
    EXPECT_EQ(in_child(0), "");
    const auto ack_before = bytes_at(formats::swap_position(2, 1));
    EXPECT_EQ(send(2, "eins"), "4");
    EXPECT_EQ(in_child(1), "pulled");
    // The acknowledgement never reached the file.
    put_bytes(formats::swap_position(2, 1), ack_before);
    EXPECT_EQ(in_child(2), "back");
    EXPECT_EQ(in_child(0), "eins") << "the inbox is shown once, by the new session";
    EXPECT_EQ(send(2, "zwei"), "4");
    EXPECT_EQ(in_child(0), "zwei") << "the unacknowledged text is not delivered again";
}

// A damaged tail word (the check, or the acknowledgement behind it) makes the record torn:
// it gives no presence and no text; its writer finds it changed and writes it again.
TEST_F(two_copies, a_damaged_tail_word_is_not_believed_and_is_mended) {
    start(1);
    fork_line_2({take_all,
                 [] { return std::string(chat::mend_own_records() == chat::mend_result::mended ? "mended" : "whole"); },
                 [] { return send(1, "text"); }});
    EXPECT_EQ(in_child(2), "4");
    const std::int32_t tail = formats::swap_position(2, 1) +
                              static_cast<std::int32_t>(offsetof(swap_typ, data) + chat::text_room);
    for (int word : {1, 3, 4, 5}) {
        auto rec = bytes_at(formats::swap_position(2, 1));
        put_bytes(tail + 4 * word, {0xDE, 0xAD, 0xBE, 0xEF});
        swap_typ seen{};
        EXPECT_EQ(chat::read_swap(seen, 2), chat::seal::torn) << "word " << word;
        EXPECT_FALSE(chat::pull()) << "word " << word;
        EXPECT_EQ(in_child(1), "mended") << "word " << word;
        EXPECT_EQ(bytes_at(formats::swap_position(2, 1)), rec) << "word " << word;
    }
    EXPECT_EQ(take_all(), "text");
}

}  // namespace
