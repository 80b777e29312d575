// A relay whose outgoing line is slower than the incoming one: a port whose peer takes bytes
// slowly but steadily holds the sending box back on its line, so nothing is dropped; a port
// whose peer takes nothing at all holds nobody, and its frames are dropped while the others go on.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/nodebridge/boxes.hpp"

namespace {

using namespace bridge_testing;
using test_support::temp_dir;

// The far side of a bridge port's pseudo-terminal, opened raw and without waiting.
int open_line(const std::filesystem::path& link) {
    if (!eventually([&] { return std::filesystem::exists(link); }))
        throw std::runtime_error("no line at " + link.string());
    const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + link.string());
    termios t;
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// A peer that reads its line on a thread of its own, `piece` bytes at a time with a pause
// between reads (none: as fast as the line brings them), and keeps what it got.
class paced_reader {
public:
    paced_reader(const std::filesystem::path& link, std::size_t piece, std::chrono::microseconds pause)
        : fd_(open_line(link)), piece_(piece), pause_(pause), thread_([this] { run(); }) {}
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
            if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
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

// A box that sends frames into its line as fast as the line takes them, on a thread of its
// own; it gives up when told to, so a bridge that stops reading hangs no test. The line stays
// open from one stream to the next, as a box's link does.
class flooding_box {
public:
    explicit flooding_box(const std::filesystem::path& link) : fd_(open_line(link)) {}
    ~flooding_box() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    flooding_box(const flooding_box&) = delete;
    flooding_box& operator=(const flooding_box&) = delete;

    // Sends the stream behind whatever was sent before (which has gone by then).
    void send(std::vector<std::uint8_t> stream) {
        if (thread_.joinable()) thread_.join();
        stream_ = std::move(stream);
        written_ = 0;
        thread_ = std::thread([this] { run(); });
    }
    void send(const formats::frame_typ& f) { send(std::vector<std::uint8_t>(formats::bytes_of(f), formats::bytes_of(f) + sizeof f)); }
    bool done() const { return written_ == stream_.size(); }
    std::size_t written() const { return written_; }

private:
    void run() {
        std::size_t at = 0;
        while (!stop_ && at < stream_.size()) {
            const ssize_t w = ::write(fd_, stream_.data() + at, stream_.size() - at);
            if (w > 0) {
                at += static_cast<std::size_t>(w);
                written_ = at;
                continue;
            }
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 20);
        }
    }
    int fd_;
    std::vector<std::uint8_t> stream_;
    std::atomic<std::size_t> written_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Frames for a box behind the other ports, each known by its number.
std::vector<std::uint8_t> numbered_frames(int n) {
    std::vector<std::uint8_t> stream;
    stream.reserve(static_cast<std::size_t>(n) * formats::frame_size);
    for (int i = 0; i < n; ++i) {
        auto f = make_frame("fern@Otto" + std::to_string(i), "fern@Eva", "Nummer " + std::to_string(i));
        const auto* b = formats::bytes_of(f);
        stream.insert(stream.end(), b, b + sizeof f);
    }
    return stream;
}

// The frames a peer got, as the numbers they carry, in the order they came; -1 for a frame
// that is not one of those sent whole (torn, mixed with another, or changed on the way).
std::vector<int> numbers_of(const std::vector<std::uint8_t>& got) {
    std::vector<int> numbers;
    for (std::size_t at = 0; at + formats::frame_size <= got.size(); at += formats::frame_size) {
        formats::frame_typ f;
        std::memcpy(&f, got.data() + at, sizeof f);
        const std::string who = f.slot.suser.str(), text = f.slot.data.str();
        int n = -1;
        if (f.slot.typ == formats::t_mes && who.rfind("fern@Otto", 0) == 0 && f.slot.euser.str() == "fern@Eva") {
            const std::string digits = who.substr(9);
            if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos &&
                text == "Nummer " + digits)
                n = std::stoi(digits);
        }
        numbers.push_back(n);
    }
    return numbers;
}

// Every frame of 0..n-1 once, in order, and nothing else.
void expect_all_in_order(const std::vector<std::uint8_t>& got, int n, const std::string& who) {
    EXPECT_EQ(got.size(), static_cast<std::size_t>(n) * formats::frame_size) << who;
    EXPECT_EQ(got.size() % formats::frame_size, 0u) << who << ": a frame came torn";
    const auto numbers = numbers_of(got);
    int shown = 0;
    for (std::size_t i = 0; i < numbers.size() && shown < 5; ++i)
        if (numbers[i] != static_cast<int>(i)) {
            ADD_FAILURE() << who << ": frame " << i << " is " << numbers[i];
            ++shown;
        }
}

// What the bridge dropped, as it told it, for a failure's message.
std::string drops(const std::string& err) {
    std::string out;
    std::size_t lines = 0;
    for (std::size_t at = 0; at < err.size() && lines < 12;) {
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
    flooding_box sender(sending_end);
    sender.send(stream);
    // Until the slow peer has it all, or the bridge has dropped a frame, which ends the test's
    // hope of a whole stream; the limit only guards against a hang.
    const bool ended = eventually(
        [&] { return slow.size() >= stream.size() || here.told_count("verworfen") > 0; }, 180000ms);
    EXPECT_TRUE(ended) << "the stream stalled: " << slow.size() << " of " << stream.size()
                       << " bytes came, the box wrote " << sender.written();
    EXPECT_EQ(here.told_count("zu viele warten"), 0u) << drops(here.bridge().err());
    EXPECT_EQ(here.told_count("verworfen"), 0u) << drops(here.bridge().err());
    EXPECT_EQ(here.told_count("nimmt nichts an"), 0u) << drops(here.bridge().err());
    EXPECT_TRUE(sender.done()) << sender.written();
    expect_all_in_order(slow.bytes(), flood, "the slow port");
    if (fast) {
        ASSERT_TRUE(eventually([&] { return fast->size() >= stream.size(); }, 30000ms)) << fast->size();
        expect_all_in_order(fast->bytes(), flood, "the fast port");
    }
    EXPECT_TRUE(here.bridge().running());
}

INSTANTIATE_TEST_SUITE_P(holdback, slow_port,
                         ::testing::Values(linkage{"two_ports", false, false},
                                           linkage{"three_ports_one_fast", false, true},
                                           linkage{"sender_behind_a_cable", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer that takes nothing at all holds the sender back a moment at most: its queue fills and
// what does not fit is dropped, then, after its wait, everything for it; the port whose peer
// reads goes on getting every frame, and the box's own delivery goes on.
TEST_F(holdback, a_port_that_takes_nothing_drops_while_the_others_get_every_frame) {
    box b(t / "mitte");
    ASSERT_EQ(b.kernel_command({"state", "2", "online", "Hans"}), 0);
    b.start_bridge({{0, "pty " + (t / "a").string()},
                    {1, "pty " + (t / "dead").string()},
                    {2, "pty " + (t / "fast").string()}},
                   {{"ORBIT_NODEBRIDGE_STALL_WAIT", "1"}});
    // Its terminal is open, so the carrier stands, but nothing is ever read from it.
    line_end dead(t / "dead");
    paced_reader fast(t / "fast", 4096, std::chrono::microseconds(0));
    ASSERT_TRUE(b.told("Port 1: Verbindung steht")) << b.bridge().err();
    ASSERT_TRUE(b.told("Port 2: Verbindung steht")) << b.bridge().err();

    const auto stream = numbered_frames(flood);
    flooding_box sender(t / "a");
    sender.send(stream);
    ASSERT_TRUE(eventually([&] { return sender.done(); }, 180000ms))
        << "the sender is held: " << sender.written() << " of " << stream.size() << "\n"
        << drops(b.bridge().err());
    ASSERT_TRUE(eventually([&] { return fast.size() >= stream.size(); }, 60000ms))
        << fast.size() << "\n"
        << drops(b.bridge().err());
    expect_all_in_order(fast.bytes(), flood, "the port that reads");
    EXPECT_TRUE(b.told("Port 1: nimmt nichts an")) << drops(b.bridge().err());
    EXPECT_GT(b.told_count("Port 1: 1 Frame verworfen: zu viele warten"), 0u) << drops(b.bridge().err());
    EXPECT_EQ(b.told_count("Port 2: 1 Frame verworfen"), 0u) << drops(b.bridge().err());
    // Once it has stalled, a frame for it is dropped for that at once, and still reaches the other.
    sender.send(make_frame("fern@Otto" + std::to_string(flood), "fern@Eva", "Nummer " + std::to_string(flood)));
    EXPECT_TRUE(b.told("Port 1: 1 Frame verworfen: die Gegenstelle nimmt nichts an")) << drops(b.bridge().err());
    ASSERT_TRUE(eventually([&] { return fast.size() >= stream.size() + formats::frame_size; })) << fast.size();
    expect_all_in_order(fast.bytes(), flood + 1, "the port that reads");
    // And the box's own users still get what is for them.
    sender.send(make_frame("orbit@Otto", "orbit@Hans", "Trotzdem"));
    EXPECT_TRUE(eventually([&] {
        const auto s = b.board().inside[1];
        return s.typ == formats::t_mes && s.data.str() == "Trotzdem";
    })) << drops(b.bridge().err());
}

}  // namespace
