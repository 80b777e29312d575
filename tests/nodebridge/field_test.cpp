// The node bridge as a sysop leaves it running: links that go and come, peers that stall, a second bridge, ESC, what it tells.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/user.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <thread>

#include "tests/console/tmux_session.hpp"

#include "tests/nodebridge/boxes.hpp"

namespace {

using namespace bridge_testing;
using formats::t_mes;
using formats::t_nix;
using test_support::temp_dir;

// A peer on a bridge's tcp-listen port: connects, writes, reads, hangs up.
class tcp_peer {
public:
    explicit tcp_peer(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!eventually([&] { return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0; }))
            throw std::runtime_error("nobody listens on " + std::to_string(port));
    }
    ~tcp_peer() { hang_up(); }
    void write(const void* p, std::size_t n) {
        if (::send(fd_, p, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) throw std::runtime_error("send failed");
    }
    void hang_up() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// One box, its bridge's ports set by the test; Hans online on line 2.
struct field : ::testing::Test {
    temp_dir t;
    std::unique_ptr<box> b;

    void make_box() {
        b = std::make_unique<box>(t / "b");
        ASSERT_EQ(b->kernel_command({"state", "2", "online", "Hans"}), 0);
    }
    bool delivered(const std::string& text, std::chrono::milliseconds limit = 10000ms) {
        return eventually(
            [&] {
                auto s = b->board().inside[1];
                return s.typ == t_mes && s.data.str() == text;
            },
            limit);
    }
};

// Whole frames of 582 bytes, each one of those sent (its texts as the test wrote them).
void expect_whole_frames(const std::vector<std::uint8_t>& got, const std::string& suser_prefix) {
    ASSERT_EQ(got.size() % formats::frame_size, 0u) << got.size();
    std::size_t shown = 0;
    for (std::size_t at = 0; at < got.size(); at += formats::frame_size) {
        formats::frame_typ f;
        std::memcpy(&f, got.data() + at, sizeof f);
        EXPECT_EQ(f.slot.typ, t_mes) << at;
        if (f.slot.typ != t_mes && ++shown > 3) return;
        EXPECT_EQ(f.slot.suser.str().rfind(suser_prefix, 0), 0u) << at << " " << f.slot.suser.str();
        EXPECT_EQ(f.slot.euser.str(), "fern@Eva") << at;
    }
}

TEST_F(field, a_frame_never_spans_two_connections) {
    struct row {
        const char* kind;
        bool tcp;
    };
    for (const row& r : {row{"tcp-listen", true}, row{"pty", false}}) {
        SCOPED_TRACE(r.kind);
        make_box();
        const int tcp = free_tcp_port();
        const auto link = t / "p0";
        b->start_bridge({{0, r.tcp ? "tcp-listen 127.0.0.1:" + std::to_string(tcp) : "pty " + link.string()}});
        auto old_part = make_frame("orbit@Alt", "orbit@Hans", "Alt");
        auto next = make_frame("orbit@Neu", "orbit@Hans", "Neu");
        if (r.tcp) {
            tcp_peer first(tcp);
            ASSERT_TRUE(b->told("Port 0: Verbindung steht"));
            first.write(&old_part, 300);
            first.hang_up();
        } else {
            line_end first(link);
            ASSERT_TRUE(b->told("Port 0: Verbindung steht"));
            first.write(&old_part, 300);
        }
        // The part is dropped with its connection, at once.
        ASSERT_TRUE(b->told("Port 0: 1 Frame verworfen: Verbindung getrennt")) << b->bridge().err();
        ASSERT_TRUE(b->told("Port 0: Verbindung getrennt"));
        if (r.tcp) {
            tcp_peer second(tcp);
            ASSERT_TRUE(b->told("Port 0: Verbindung steht", 2));
            second.write(&next, sizeof next);
            ASSERT_TRUE(delivered("Neu")) << b->bridge().err();
        } else {
            line_end second(link);
            ASSERT_TRUE(b->told("Port 0: Verbindung steht", 2));
            second.write(&next, sizeof next);
            ASSERT_TRUE(delivered("Neu")) << b->bridge().err();
        }
        EXPECT_EQ(b->board().inside[1].from_syno.str(), "orbit@Neu");
        b.reset();
    }
}

// ESC while a frame is half received and frames wait for a peer that has not read them yet:
// the frame completes and the waiting frames go out before the bridge ends.
TEST_F(field, esc_during_a_frame_lets_it_complete_and_the_queue_go_out) {
    REQUIRE_TOOL("socat", socat);
    make_box();
    // The far end of port 1 behind a socat pair, so that what the bridge wrote stays on the line
    // when the bridge has ended.
    null_modem cable(*socat, t / "la", t / "lb", t.path());
    b->start_bridge({{0, "pty " + (t / "p0").string()}, {1, cable.end_a()}}, {}, true);
    line_end p0(t / "p0"), p1(t / "lb");
    ASSERT_TRUE(b->told("Port 1: Verbindung steht"));
    // p1 reads nothing for now: its line fills, then the bridge's queue for it.
    int sent = 0;
    while (b->told_count("zu viele warten") == 0) {
        auto f = make_frame("fern@Otto" + std::to_string(sent), "fern@Eva", "Weiter");
        p0.write(&f, sizeof f);
        ++sent;
        ASSERT_LT(sent, 2000) << b->bridge().err();
        if (sent % 50 == 0) b->told("zu viele warten", 1, 200ms);
    }
    auto last = make_frame("orbit@Letzter", "orbit@Hans", "Zuletzt");
    p0.write(&last, 300);
    ASSERT_TRUE(b->bridge().write_input("\x1b")) << "the key did not go in";
    p0.write(formats::bytes_of(last) + 300, sizeof last - 300);
    ASSERT_TRUE(delivered("Zuletzt")) << b->bridge().err();
    EXPECT_TRUE(b->bridge().running());
    // Now p1 reads: every frame queued comes, whole, and then the bridge ends.
    ASSERT_TRUE(eventually(
        [&] {
            p1.read_for(20ms);
            return !b->bridge().running();
        },
        20000ms))
        << b->bridge().err();
    // What is still on its way through the cable comes whole.
    EXPECT_TRUE(eventually([&] {
        p1.read_for(20ms);
        return p1.got.size() % formats::frame_size == 0;
    }));
    EXPECT_EQ(b->bridge().finish(), 0);
    expect_whole_frames(p1.got, "fern@Otto");
    EXPECT_GT(p1.got.size(), 0u);
    EXPECT_NE(b->bridge().err().find("beendet"), std::string::npos);
}

TEST_F(field, a_second_bridge_on_the_mailbox_is_refused_and_names_the_first) {
    make_box();
    b->start_bridge({});
    auto second = test_support::run_program("nodebridge", {"00", b->dir().string(), "x"});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.out.find("Fataler Fehler:\nFür diese Mailbox läuft schon eine Nodebridge (PID " +
                              std::to_string(b->bridge().pid()) + ") !\nProgramm beendet !"),
              std::string::npos)
        << second.out;
    EXPECT_TRUE(b->bridge().running());
    // Once the first has ended, however, the next one runs.
    board_testing::stop(b->bridge(), SIGKILL);
    test_support::child third("nodebridge", {"00", b->dir().string(), "x"}, {}, {}, "/dev/null", t.path() / "third.err");
    ASSERT_TRUE(third.read_until("Ende mit ESC") || !third.running());
    EXPECT_TRUE(third.running()) << third.output();
}

// A claim (FFh) left by a writer that was killed is given back by the next bridge; one whose
// writer lives (this test, holding the claim as the kernel's writers do) is never taken.
TEST_F(field, a_dead_writers_claim_is_released_and_a_live_writers_kept) {
    make_box();
    auto* board = board_testing::attach_board(b->dir());
    ASSERT_NE(board, nullptr);
    formats::store_typ(board->inside[2].typ, 0xFF);          // line 3: its writer is gone
    ASSERT_TRUE(memory::claim(board->inside[3].typ, 0xFF));  // line 4: ours, held
    formats::store_typ(board->inside[4].typ, 0xFF);          // line 5: gone too
    const auto start = std::chrono::steady_clock::now();
    b->start_bridge({});
    ASSERT_TRUE(b->told("Line 3: Belegung eines beendeten Schreibers freigegeben", 1, 10000ms)) << b->bridge().err();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(formats::load_typ(board->inside[2].typ), t_nix);
    // Line 5 is looked at after line 4 in the same look.
    ASSERT_TRUE(b->told("Line 5: Belegung eines beendeten Schreibers freigegeben"));
    EXPECT_EQ(formats::load_typ(board->inside[3].typ), 0xFF);
    EXPECT_EQ(b->told_count("Line 4"), 0u);
    // A kernel writer waits for the live claim and gets the slot once it is published.
    memory::publish(board->inside[3].typ, t_nix);
    EXPECT_EQ(b->kernel_command({"send", "4", "Danach"}), 0);
    EXPECT_EQ(formats::load_typ(board->inside[3].typ), t_mes);
    memory::release();
}

// A peer that takes nothing holds no other port; when it reads again it gets whole frames only.
TEST_F(field, a_peer_that_takes_nothing_holds_nobody_and_gets_whole_frames_later) {
    make_box();
    b->start_bridge({{0, "pty " + (t / "p0").string()}, {1, "pty " + (t / "p1").string()}},
                    {{"ORBIT_NODEBRIDGE_STALL_WAIT", "1"}});
    line_end p0(t / "p0"), p1(t / "p1");
    ASSERT_TRUE(b->told("Port 1: Verbindung steht"));
    int sent = 0;
    while (b->told_count("Port 1: nimmt nichts an") == 0) {
        auto f = make_frame("fern@Otto" + std::to_string(sent), "fern@Eva", "Weiter");
        p0.write(&f, sizeof f);
        ++sent;
        ASSERT_LT(sent, 5000) << b->bridge().err();
        if (sent % 50 == 0) b->told("Port 1: nimmt nichts an", 1, 300ms);
    }
    // Meanwhile delivery, the other port and the bridge slot go on.
    auto mine = make_frame("orbit@Otto", "orbit@Hans", "Trotzdem");
    p0.write(&mine, sizeof mine);
    ASSERT_TRUE(delivered("Trotzdem")) << b->bridge().err();
    p0.got.clear();
    ASSERT_EQ(b->kernel_command({"bridge", "fern@Sysop", "fern@Eva", "Hinaus"}), 0);
    ASSERT_TRUE(p0.read_bytes(582));
    EXPECT_TRUE(b->told("Port 1: 1 Frame verworfen: die Gegenstelle nimmt nichts an"));
    // Now p1 reads, and the port is back: a frame after it comes whole, behind whole frames.
    ASSERT_TRUE(eventually([&] {
        p1.read_for(20ms);
        return b->told_count("Port 1: nimmt wieder an") > 0;
    })) << b->bridge().err();
    auto after = make_frame("fern@OttoDanach", "fern@Eva", "Danach");
    p0.write(&after, sizeof after);
    const auto last_is_after = [&] {
        if (p1.got.size() < 582 || p1.got.size() % 582 != 0) return false;
        formats::frame_typ f;
        std::memcpy(&f, p1.got.data() + p1.got.size() - 582, sizeof f);
        return f.slot.suser.str() == "fern@OttoDanach";
    };
    ASSERT_TRUE(eventually([&] {
        p1.read_for(20ms);
        return last_is_after();
    })) << p1.got.size();
    expect_whole_frames(p1.got, "fern@Otto");
}

// A relay whose reader keeps up loses nothing, however fast frames come in: the bridge reads
// without pause while frames come, and its output must reach the line meanwhile, not only when
// the driver's own emptying gets a turn.
TEST_F(field, a_relay_at_full_speed_passes_on_every_frame_to_a_reader_that_keeps_up) {
    make_box();
    b->start_bridge({{0, "pty " + (t / "p0").string()}, {1, "pty " + (t / "p1").string()}});
    line_end p0(t / "p0"), p1(t / "p1");
    ASSERT_TRUE(b->told("Port 1: Verbindung steht"));
    constexpr int frames = 3000;
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < frames; ++i) {
        auto f = make_frame("fern@Otto" + std::to_string(i), "fern@Eva", std::string(200, 'x'));
        const auto* bytes = formats::bytes_of(f);
        stream.insert(stream.end(), bytes, bytes + sizeof f);
    }
    std::thread writer([&] { p0.write(stream.data(), stream.size()); });
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (p1.got.size() < stream.size() && b->told_count("zu viele warten") == 0 &&
           std::chrono::steady_clock::now() < give_up)
        p1.read_bytes(stream.size(), 50ms);
    writer.join();
    EXPECT_EQ(b->told_count("verworfen"), 0u) << b->bridge().err().substr(0, 2000);
    ASSERT_EQ(p1.got.size(), stream.size());
    expect_whole_frames(p1.got, "fern@Otto");
}

// Off a terminal every event is one line on standard error, with the time.
TEST_F(field, events_are_lines_with_the_time_off_a_terminal) {
    make_box();
    b->start_bridge({{0, "pty " + (t / "p0").string()}, {1, "pty " + (t / "p1").string()}});
    line_end p0(t / "p0"), p1(t / "p1");
    auto f = make_frame("orbit@Otto", "orbit@Hans", "Hallo");
    p0.write(&f, sizeof f);
    ASSERT_TRUE(delivered("Hallo"));
    auto g = make_frame("fern@Otto", "fern@Eva", "Weiter");
    p0.write(&g, sizeof g);
    auto nobody = make_frame("orbit@Otto", "orbit@Niemand", "?");
    p0.write(&nobody, sizeof nobody);
    ASSERT_TRUE(b->told("Niemand ist nicht online"));
    const std::string err = b->bridge().err();
    for (const char* line :
         {"Port 0: Verbindung steht", "Port 0: zugestellt an Hans \\(Line 2\\)",
          "Port 0: weitergereicht: fern@Otto an fern@Eva", "Port 0: 1 Frame verworfen: Niemand ist nicht online"})
        EXPECT_TRUE(
            std::regex_search(err, std::regex(std::string("(^|\n)[0-2][0-9]:[0-5][0-9]:[0-5][0-9] ") + line + "\n")))
            << line << "\n"
            << err;
}

// On a terminal: a row per port below the two lines, changing as events happen.
TEST_F(field, the_status_area_on_a_terminal) {
    REQUIRE_TOOL("tmux", tmux_path);
    make_box();
    const std::string bin = test_support::bin_path("nodebridge");
    tmux_testing::session s(t.path(),
                            "ORBIT_COM1='pty " + (t / "p0").string() + "' " + bin + " 1 0 " + b->dir().string());
    ASSERT_TRUE(s.wait_for_text("Ende mit ESC")) << s.screen();
    line_end p0(t / "p0");
    ASSERT_TRUE(s.wait_for_text("verbunden")) << s.screen();
    auto f = make_frame("orbit@Otto", "orbit@Hans", "Hallo");
    p0.write(&f, sizeof f);
    ASSERT_TRUE(s.wait_for_text("zugestellt an Hans")) << s.screen();
    auto rows = s.rows();
    ASSERT_GE(rows.size(), 5u);
    EXPECT_EQ(rows[0], "Nodebridge aktiv !");
    EXPECT_EQ(rows[1], "Ende mit ESC");
    EXPECT_TRUE(std::regex_search(rows[2], std::regex("^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] gestartet, Box orbit")))
        << s.screen();
    EXPECT_EQ(rows[3].rfind("Port", 0), 0u) << s.screen();
    EXPECT_NE(rows[3].find("ein/aus/zu/verw"), std::string::npos) << s.screen();
    // One row for the port: setting, link, counts, the last event with its time.
    EXPECT_EQ(rows[4].rfind("0 pty ", 0), 0u) << s.screen();
    EXPECT_TRUE(std::regex_search(rows[4],
                                  std::regex("verbunden +1/0/1/0 +[0-2][0-9]:[0-5][0-9]:[0-5][0-9] zugestellt an Hans")))
        << s.screen();
    s.keys({"Escape"});
    EXPECT_EQ(s.wait_exit(), 0);
}

// An event text that carries the codes a console carries out (a line feed among them) or runs
// longer than its cell stays in its row; after ESC the shell writes below the bridge's rows.
TEST_F(field, events_stay_in_their_row_and_the_shell_goes_on_below_the_rows) {
    REQUIRE_TOOL("tmux", tmux_path);
    make_box();
    const std::string bin = test_support::bin_path("nodebridge");
    tmux_testing::session s(t.path(), "ORBIT_COM1='pty " + (t / "p0").string() + "' " + bin + " 1 0 " +
                                          b->dir().string() + "; echo RC=$?; read x");
    ASSERT_TRUE(s.wait_for_text("Ende mit ESC")) << s.screen();
    line_end p0(t / "p0");
    ASSERT_TRUE(s.wait_for_text("verbunden")) << s.screen();
    for (const char* cut : {"\n", "\r", "\b", "\a"}) {
        SCOPED_TRACE(static_cast<int>(cut[0]));
        auto f = make_frame(std::string(cut) + "fern@" + std::string(40, 'O'), "fern@Eva", "Weiter");
        p0.write(&f, sizeof f);
        const std::string seen = cut[0] == '\n' ? "1/0/0/0"
                               : cut[0] == '\r' ? "2/0/0/0"
                               : cut[0] == '\b' ? "3/0/0/0"
                                                : "4/0/0/0";
        ASSERT_TRUE(s.wait_for([&](const std::string& screen) { return screen.find(seen) != std::string::npos; }))
            << s.screen();
        auto rows = s.rows();
        ASSERT_GE(rows.size(), 6u) << s.screen();
        EXPECT_NE(rows[4].find("weitergereicht: \u00b7fern"), std::string::npos) << s.screen();
        EXPECT_LT(rows[4].size(), 80u + 2 * 16) << s.screen();
        // Nothing of the text in the row below, nor in the rows above.
        EXPECT_EQ(rows[5], "") << s.screen();
        EXPECT_EQ(rows[3].rfind("Port", 0), 0u) << s.screen();
        EXPECT_NE(rows[2].find("gestartet"), std::string::npos) << s.screen();
    }
    s.keys({"Escape"});
    ASSERT_TRUE(s.wait_for_text("RC=0")) << s.screen();
    auto rows = s.rows();
    ASSERT_GE(rows.size(), 6u);
    EXPECT_EQ(rows[3].rfind("Port", 0), 0u) << s.screen();
    EXPECT_EQ(rows[4].rfind("0 pty ", 0), 0u) << s.screen();
    EXPECT_EQ(rows[5], "RC=0") << s.screen();
}

TEST_F(field, kernel_show_prints_control_characters_as_glyphs) {
    make_box();
    ASSERT_EQ(b->kernel_command({"send", "2", "\x1b[2J\x07Hallo", "--from", "\x1b]0;x\x07"}), 0);
    auto shown = b->kernel().command({"show"});
    EXPECT_EQ(shown.exit_code, 0);
    for (char c : shown.out) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 32) << int(c);
    EXPECT_NE(shown.out.find("\xe2\x86\x90[2J\xe2\x80\xa2Hallo"), std::string::npos) << shown.out;  // ←[2J•Hallo
}

// The delivery publishes the slot's type after its text: a watchpoint on the type byte stops
// the bridge at every write of it, and then the text must be there already.
TEST_F(field, the_delivery_writes_the_type_after_the_text) {
    make_box();
    auto* board = board_testing::attach_board(b->dir());
    ASSERT_NE(board, nullptr);
    std::uint8_t* typ = &board->inside[1].typ;
    b->start_bridge({{0, "pty " + (t / "p0").string()}});
    line_end p0(t / "p0");
    ASSERT_TRUE(b->told("Port 0: Verbindung steht"));
    const pid_t pid = b->bridge().pid();
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) GTEST_SKIP() << "no ptrace here: " << std::strerror(errno);
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr), 0);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    // The bridge maps the memory where it likes: the type byte lies at the same place in its
    // mapping of kernel.mem as in ours.
    std::uintptr_t base = 0;
    {
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        std::string line;
        while (std::getline(maps, line))
            if (line.find("kernel.mem") != std::string::npos && line.find(" 00000000 ") != std::string::npos) {
                base = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
                break;
            }
    }
    ASSERT_NE(base, 0u);
    std::uintptr_t mine = 0;
    {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line))
            if (line.find("kernel.mem") != std::string::npos && line.find(" 00000000 ") != std::string::npos) {
                mine = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
                break;
            }
    }
    ASSERT_NE(mine, 0u);
    const std::uintptr_t watched = base + (reinterpret_cast<std::uintptr_t>(typ) - mine);
    const auto dr = [](int n) { return offsetof(struct user, u_debugreg) + n * sizeof(long); };
    ASSERT_EQ(::ptrace(PTRACE_POKEUSER, pid, dr(0), watched), 0) << std::strerror(errno);
    // DR7: L0 on, RW0 = 01 (writes), LEN0 = 00 (one byte).
    ASSERT_EQ(::ptrace(PTRACE_POKEUSER, pid, dr(7), 0x1 | (0x1 << 16)), 0) << std::strerror(errno);
    ASSERT_EQ(::ptrace(PTRACE_CONT, pid, nullptr, nullptr), 0);

    const std::string text(255, 'T');
    auto f = make_frame("orbit@Otto", "orbit@Hans", text);
    p0.write(&f, sizeof f);
    int published = 0;
    while (published == 0) {
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFSTOPPED(st));
        int sig = WSTOPSIG(st);
        if (sig == SIGTRAP) {
            const std::uint8_t now = formats::load_typ(*typ);
            if (now == t_mes) {
                ++published;
                EXPECT_EQ(board->inside[1].data.str(), text) << "the type came before the text";
                EXPECT_EQ(board->inside[1].from_syno.str(), "orbit@Otto");
                EXPECT_EQ(board->inside[1].from_line, 51);
            }
            sig = 0;
        }
        ASSERT_EQ(::ptrace(PTRACE_CONT, pid, nullptr, sig), 0);
    }
    ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr);
    ::waitpid(pid, &st, 0);
    ::ptrace(PTRACE_POKEUSER, pid, dr(7), 0);
    ::ptrace(PTRACE_DETACH, pid, nullptr, 0);
    EXPECT_EQ(published, 1);
    memory::release();
}

}  // namespace
