// A relay whose outgoing line is slower than the incoming one: a port whose peer takes bytes
// slowly but steadily holds the sending box back on its line, so nothing is dropped; a port
// whose peer takes nothing at all holds nobody, and its frames are dropped while the others go on.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "tests/nodebridge/boxes.hpp"

namespace {

using namespace bridge_testing;
using test_support::temp_dir;

// A peer that reads its line on a thread of its own, `piece` bytes at a time with a pause
// between reads (none: as fast as the line brings them), and keeps what it got.
class paced_reader {
public:
    paced_reader(const std::filesystem::path& link, std::size_t piece, std::chrono::microseconds pause)
        : fd_(open_line_end(link)), piece_(piece), pause_(pause), thread_([this] { run(); }) {}
    ~paced_reader() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    paced_reader(const paced_reader&) = delete;
    paced_reader& operator=(const paced_reader&) = delete;

    std::size_t size() const {
        std::lock_guard lock(m_);
        return got_.size();
    }
    std::vector<std::uint8_t> bytes() const {
        std::lock_guard lock(m_);
        return got_;
    }

private:
    void run() {
        std::vector<std::uint8_t> buf(piece_);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            if (!(p.revents & POLLIN)) {
                // A line hung up answers at once: look again at the reader's pace, not in a spin.
                ::poll(nullptr, 0, 20);
                continue;
            }
            const ssize_t n = ::read(fd_, buf.data(), buf.size());
            if (n > 0) {
                std::lock_guard lock(m_);
                got_.insert(got_.end(), buf.begin(), buf.begin() + n);
            }
            // The peer's own pace: a slow line, not a wait for anything.
            if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
        }
    }
    int fd_;
    std::size_t piece_;
    std::chrono::microseconds pause_;
    std::atomic<bool> stop_{false};
    mutable std::mutex m_;
    std::vector<std::uint8_t> got_;
    std::thread thread_;
};

// A box on a line: it sends frames into it as fast as the line takes them and reads whatever
// comes back, on a thread of its own, as long as it lives; a bridge that stops reading hangs
// no test. The line stays open from one stream to the next, as a box's link does.
class sending_box {
public:
    explicit sending_box(const std::filesystem::path& link) : fd_(open_line_end(link)), thread_([this] { run(); }) {}
    ~sending_box() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    sending_box(const sending_box&) = delete;
    sending_box& operator=(const sending_box&) = delete;

    // Sends the bytes behind whatever was sent before.
    void send(const std::vector<std::uint8_t>& bytes) {
        std::lock_guard lock(m_);
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        queued_ += bytes.size();
    }
    void send(const formats::frame_typ& f) {
        send(std::vector<std::uint8_t>(formats::bytes_of(f), formats::bytes_of(f) + sizeof f));
    }
    bool done() const { return written_ == queued_; }
    std::size_t written() const { return written_; }

private:
    void run() {
        std::vector<std::uint8_t> in(4096);
        while (!stop_) {
            std::vector<std::uint8_t> out;
            {
                std::lock_guard lock(m_);
                out.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(
                                                                    std::min<std::size_t>(pending_.size(), 64 * 1024)));
            }
            pollfd p{fd_, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            if (p.revents & (POLLHUP | POLLERR)) ::poll(nullptr, 0, 20);  // no spin on a line hung up
            if (p.revents & POLLIN) ::read(fd_, in.data(), in.size());
            if (!out.empty() && (p.revents & POLLOUT)) {
                const ssize_t w = ::write(fd_, out.data(), out.size());
                if (w > 0) {
                    std::lock_guard lock(m_);
                    pending_.erase(pending_.begin(), pending_.begin() + w);
                    written_ += static_cast<std::size_t>(w);
                }
            }
        }
    }
    int fd_;
    mutable std::mutex m_;
    std::deque<std::uint8_t> pending_;
    std::atomic<std::size_t> queued_{0}, written_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Frames of one sender for a box behind the other ports, each known by the sender's name and
// its number.
std::vector<std::uint8_t> numbered_frames(int n, const std::string& sender = "Otto") {
    std::vector<std::uint8_t> stream;
    stream.reserve(static_cast<std::size_t>(n) * formats::frame_size);
    for (int i = 0; i < n; ++i) {
        auto f = make_frame("fern@" + sender + std::to_string(i), "fern@Eva", "Nummer " + std::to_string(i));
        const auto* b = formats::bytes_of(f);
        stream.insert(stream.end(), b, b + sizeof f);
    }
    return stream;
}

// The frames a peer got, as their senders' numbers, each sender's in the order they came; a
// frame that is not one of those sent whole (torn, mixed with another, changed on the way)
// counts under the name "?".
std::map<std::string, std::vector<int>> numbers_of(const std::vector<std::uint8_t>& got) {
    std::map<std::string, std::vector<int>> numbers;
    for (std::size_t at = 0; at + formats::frame_size <= got.size(); at += formats::frame_size) {
        formats::frame_typ f;
        std::memcpy(&f, got.data() + at, sizeof f);
        const std::string who = f.slot.suser.str(), text = f.slot.data.str();
        const std::size_t digits = who.find_first_of("0123456789");
        const bool whole = f.slot.typ == formats::t_mes && who.rfind("fern@", 0) == 0 && digits != std::string::npos &&
                           digits > 5 && who.find_first_not_of("0123456789", digits) == std::string::npos &&
                           f.slot.euser.str() == "fern@Eva" && text == "Nummer " + who.substr(digits);
        if (whole) numbers[who.substr(5, digits - 5)].push_back(std::stoi(who.substr(digits)));
        else numbers["?"].push_back(static_cast<int>(at / formats::frame_size));
    }
    return numbers;
}

// Every frame 0..n-1 of each sender once, each sender's in order, and nothing else.
void expect_streams(const std::vector<std::uint8_t>& got, const std::map<std::string, int>& senders,
                    const std::string& who) {
    std::size_t all = 0;
    for (const auto& [name, n] : senders) all += static_cast<std::size_t>(n);
    EXPECT_EQ(got.size(), all * formats::frame_size) << who;
    EXPECT_EQ(got.size() % formats::frame_size, 0u) << who << ": a frame came torn";
    auto numbers = numbers_of(got);
    EXPECT_EQ(numbers.count("?"), 0u) << who << ": " << numbers["?"].size() << " frames not as sent, the first at "
                                      << (numbers["?"].empty() ? -1 : numbers["?"].front());
    for (const auto& [name, n] : senders) {
        const auto& mine = numbers[name];
        EXPECT_EQ(mine.size(), static_cast<std::size_t>(n)) << who << ": frames of " << name;
        int shown = 0;
        for (std::size_t i = 0; i < mine.size() && shown < 5; ++i)
            if (mine[i] != static_cast<int>(i)) {
                ADD_FAILURE() << who << ": frame " << i << " of " << name << " is " << mine[i];
                ++shown;
            }
    }
}

// The lines in which the bridge told of a frame dropped or a peer that took nothing, the
// first `most` of them.
std::string drops(const std::string& err, std::size_t most = 12) {
    std::string out;
    std::size_t lines = 0;
    for (std::size_t at = 0; at < err.size() && lines < most;) {
        std::size_t end = err.find('\n', at);
        if (end == std::string::npos) end = err.size();
        const std::string line = err.substr(at, end - at);
        if (line.find("verworfen") != std::string::npos || line.find("nimmt") != std::string::npos) {
            out += line + "\n";
            ++lines;
        }
        at = end + 1;
    }
    return out;
}

// A stream far longer than the driver's ring, the terminal's buffer and the port's queue
// together hold, so that it only passes whole if the sending line is held back.
constexpr int flood = 600;

struct holdback : ::testing::Test {
    temp_dir t;
};

// How the bridge is linked: the sending box on a pseudo-terminal of the bridge's or behind a
// null-modem cable, and whether a second outgoing port, read at full speed, shares the stream.
struct linkage {
    const char* name;
    bool cable;
    bool third_port;
};
void PrintTo(const linkage& l, std::ostream* os) { *os << l.name; }

struct slow_port : holdback, ::testing::WithParamInterface<linkage> {};

TEST_P(slow_port, holds_the_sender_back_and_gets_every_frame_in_order) {
    const linkage r = GetParam();
    box here(t / "mitte");
    std::unique_ptr<null_modem> cable;
    std::filesystem::path sending_end = t / "a";
    std::string sending_port = "pty " + sending_end.string();
    if (r.cable) {
        REQUIRE_TOOL("socat", socat);
        cable = std::make_unique<null_modem>(*socat, t / "ka", t / "kb", t.path());
        sending_end = t / "kb";
        sending_port = cable->end_a();
    }
    std::vector<std::pair<int, std::string>> ports{{0, sending_port}, {1, "pty " + (t / "slow").string()}};
    if (r.third_port) ports.push_back({2, "pty " + (t / "fast").string()});
    here.start_bridge(ports);
    // 64 bytes a millisecond at most: a line of well under a tenth of what the bridge relays.
    paced_reader slow(t / "slow", 64, std::chrono::microseconds(1000));
    std::unique_ptr<paced_reader> fast;
    if (r.third_port) fast = std::make_unique<paced_reader>(t / "fast", 4096, std::chrono::microseconds(0));
    ASSERT_TRUE(here.told("Port 1: Verbindung steht")) << here.bridge().err();
    if (r.third_port) {
        ASSERT_TRUE(here.told("Port 2: Verbindung steht")) << here.bridge().err();
    }

    const auto stream = numbered_frames(flood);
    sending_box sender(sending_end);
    sender.send(stream);
    // Until the slow peer has it all, or the bridge has dropped a frame, which ends the test's
    // hope of a whole stream; the limit only guards against a hang.
    const bool ended = eventually([&] { return slow.size() >= stream.size() || here.told_count("verworfen") > 0; },
                                  180000ms);
    EXPECT_TRUE(ended) << "the stream stalled: " << slow.size() << " of " << stream.size()
                       << " bytes came, the box wrote " << sender.written();
    EXPECT_EQ(here.told_count("zu viele warten"), 0u) << drops(here.bridge().err());
    EXPECT_EQ(here.told_count("verworfen"), 0u) << drops(here.bridge().err());
    EXPECT_EQ(here.told_count("nimmt nichts an"), 0u) << drops(here.bridge().err());
    EXPECT_TRUE(sender.done()) << sender.written();
    expect_streams(slow.bytes(), {{"Otto", flood}}, "the slow port");
    if (fast) {
        ASSERT_TRUE(eventually([&] { return fast->size() >= stream.size(); }, 30000ms)) << fast->size();
        expect_streams(fast->bytes(), {{"Otto", flood}}, "the fast port");
    }
    EXPECT_TRUE(here.bridge().running());
}

INSTANTIATE_TEST_SUITE_P(holdback, slow_port,
                         ::testing::Values(linkage{"two_ports", false, false},
                                           linkage{"three_ports_one_fast", false, true},
                                           linkage{"sender_behind_a_cable", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two boxes flood at once, each for the slow port and for each other: both are held back, and
// the slow port gets every frame of each, each box's in its order.
TEST_F(holdback, two_senders_held_back_at_once_lose_nothing_and_keep_their_order) {
    box here(t / "mitte");
    here.start_bridge(
        {{0, "pty " + (t / "otto").string()}, {1, "pty " + (t / "slow").string()}, {2, "pty " + (t / "anna").string()}});
    paced_reader slow(t / "slow", 64, std::chrono::microseconds(1000));
    ASSERT_TRUE(here.told("Port 1: Verbindung steht")) << here.bridge().err();
    constexpr int each = flood / 2;
    sending_box otto(t / "otto"), anna(t / "anna");
    ASSERT_TRUE(here.told("Port 0: Verbindung steht")) << here.bridge().err();
    ASSERT_TRUE(here.told("Port 2: Verbindung steht")) << here.bridge().err();
    otto.send(numbered_frames(each, "Otto"));
    anna.send(numbered_frames(each, "Anna"));
    const std::size_t all = 2 * static_cast<std::size_t>(each) * formats::frame_size;
    const bool ended = eventually([&] { return slow.size() >= all || here.told_count("verworfen") > 0; }, 180000ms);
    EXPECT_TRUE(ended) << "the stream stalled: " << slow.size() << " of " << all << " bytes came, the boxes wrote "
                       << otto.written() << " and " << anna.written();
    EXPECT_EQ(here.told_count("verworfen"), 0u) << drops(here.bridge().err());
    EXPECT_EQ(here.told_count("nimmt nichts an"), 0u) << drops(here.bridge().err());
    EXPECT_TRUE(otto.done() && anna.done()) << otto.written() << " " << anna.written();
    expect_streams(slow.bytes(), {{"Otto", each}, {"Anna", each}}, "the slow port");
}

// A peer that takes nothing at all holds the sender back a moment at most: its queue fills and
// what does not fit is dropped, then, after its wait, everything for it; the port whose peer
// reads goes on getting every frame, and the box's own delivery goes on.
TEST_F(holdback, a_port_that_takes_nothing_drops_while_the_others_get_every_frame) {
    box b(t / "mitte");
    ASSERT_EQ(b.kernel_command({"state", "2", "online", "Hans"}), 0);
    b.start_bridge({{0, "pty " + (t / "a").string()},
                    {1, "pty " + (t / "dead").string()},
                    {2, "pty " + (t / "fast").string()}},
                   {{"ORBIT_NODEBRIDGE_STALL_WAIT", "3"}});
    // Its terminal is open, so the carrier stands, but nothing is ever read from it.
    line_end dead(t / "dead");
    paced_reader fast(t / "fast", 4096, std::chrono::microseconds(0));
    ASSERT_TRUE(b.told("Port 1: Verbindung steht")) << b.bridge().err();
    ASSERT_TRUE(b.told("Port 2: Verbindung steht")) << b.bridge().err();

    const auto stream = numbered_frames(flood);
    sending_box sender(t / "a");
    sender.send(stream);
    ASSERT_TRUE(eventually([&] { return sender.done(); }, 180000ms))
        << "the sender is held: " << sender.written() << " of " << stream.size() << "\n"
        << drops(b.bridge().err());
    ASSERT_TRUE(eventually([&] { return fast.size() >= stream.size(); }, 60000ms)) << fast.size() << "\n"
                                                                                   << drops(b.bridge().err());
    expect_streams(fast.bytes(), {{"Otto", flood}}, "the port that reads");
    EXPECT_TRUE(b.told("Port 1: nimmt nichts an")) << drops(b.bridge().err());
    EXPECT_GT(b.told_count("Port 1: 1 Frame verworfen: zu viele warten"), 0u) << drops(b.bridge().err());
    // Nothing for the others was dropped, nor did they stall.
    const std::string all_drops = drops(b.bridge().err(), std::string::npos);
    EXPECT_EQ(all_drops.find("Port 2:"), std::string::npos) << all_drops.substr(0, 2000);
    EXPECT_EQ(all_drops.find("Port 0:"), std::string::npos) << all_drops.substr(0, 2000);
    // Once it has stalled, a frame for it is dropped for that at once, and still reaches the other.
    const std::string stalled_drop = "Port 1: 1 Frame verworfen: die Gegenstelle nimmt nichts an";
    const std::size_t before = b.told_count(stalled_drop);
    sender.send(make_frame("fern@Otto" + std::to_string(flood), "fern@Eva", "Nummer " + std::to_string(flood)));
    EXPECT_TRUE(b.told(stalled_drop, before + 1)) << drops(b.bridge().err());
    ASSERT_TRUE(eventually([&] { return fast.size() >= stream.size() + formats::frame_size; })) << fast.size();
    expect_streams(fast.bytes(), {{"Otto", flood + 1}}, "the port that reads");
    // And the box's own users still get what is for them.
    sender.send(make_frame("orbit@Otto", "orbit@Hans", "Trotzdem"));
    EXPECT_TRUE(eventually([&] {
        const auto s = b.board().inside[1];
        return s.typ == formats::t_mes && s.data.str() == "Trotzdem";
    })) << drops(b.bridge().err());
}

}  // namespace
