// The node bridge between boxes for real: kernels, bridges, socat null-modem lines and TCP.
#include <gtest/gtest.h>

#include "tests/nodebridge/boxes.hpp"

namespace {

using namespace bridge_testing;
using board_testing::report_of;
using formats::t_mes;
using formats::t_nix;
using test_support::temp_dir;

std::vector<std::uint8_t> line_slots(const formats::older::message_typ& b) {
    const auto* p = formats::bytes_of(b);
    return {p, p + sizeof b.inside};
}

TEST(link_test, a_message_left_on_one_box_pops_up_on_the_line_of_its_addressee_on_the_other) {
    REQUIRE_TOOL("socat", socat);
    temp_dir t;
    box a(t / "a"), b(t / "b");
    null_modem line(*socat, t / "ttyA", t / "ttyB", t.path());
    ASSERT_EQ(b.kernel_command({"state", "2", "online", "Hans"}), 0);
    ASSERT_EQ(a.kernel_command({"state", "2", "online", "Hans"}), 0);
    a.start_bridge({{0, line.end_a()}});
    b.start_bridge({{1, line.end_b()}});

    const std::string sender = "orbit@" + std::string(54, 'O');  // 60 characters
    ASSERT_EQ(a.kernel_command({"bridge", sender, "orbit@Hans", "Hallo Hans"}), 0);
    ASSERT_TRUE(eventually([&] { return b.board().inside[1].typ == t_mes; })) << b.bridge().err();
    auto slot = b.board().inside[1];
    EXPECT_EQ(slot.from_syno.str(), sender.substr(0, 40));
    EXPECT_EQ(slot.from_line, 51);
    EXPECT_EQ(slot.data.str(), "Hallo Hans");
    EXPECT_EQ(slot.real_syno.str(), "Hans");
    auto on_a = a.board();
    EXPECT_EQ(on_a.nodebridge.typ, t_nix);  // sent and freed
    EXPECT_EQ(on_a.inside[1].typ, t_nix);   // the sending box keeps nothing for its own Hans

    // The program on B's line 2 shows it to its caller and frees the slot.
    test_support::child program(BOARD_LINE, {"older", b.dir().string(), "2", "on", "10000"},
                                {{"ORBIT_COM1", "pty " + (t / "caller").string()}}, {}, "/dev/null", t / "program.err");
    line_end caller(t / "caller");
    EXPECT_EQ(program.finish(), 0) << test_support::read_text(t / "program.err");
    auto report = report_of(program.output());
    EXPECT_EQ(report["row12"], sender.substr(0, 40) + " (Line 51): Hallo Hans");
    EXPECT_EQ(report["column"], "9");
    EXPECT_EQ(b.board().inside[1].typ, t_nix);
}

TEST(link_test, three_boxes_in_a_row_route_by_their_names_one_link_over_tcp) {
    REQUIRE_TOOL("socat", socat);
    temp_dir t;
    box a(t / "a"), b(t / "b"), c(t / "c");
    null_modem line(*socat, t / "ttyA", t / "ttyB", t.path());
    const std::string tcp = "127.0.0.1:" + std::to_string(free_tcp_port());
    for (box* x : {&a, &b, &c}) ASSERT_EQ(x->kernel_command({"state", "3", "online", "Hans"}), 0);
    ASSERT_EQ(a.kernel_command({"state", "1", "online", "Eva"}), 0);
    a.start_bridge({{0, line.end_a()}}, {{"ORBIT_BOX_NAME", "alpha"}});
    b.start_bridge({{0, line.end_b()}, {1, "tcp-listen " + tcp}}, {{"ORBIT_BOX_NAME", "beta"}});
    // The connecting box comes after the listening one is up.
    c.start_bridge({{0, "tcp-connect " + tcp}}, {{"ORBIT_BOX_NAME", "gamma"}});
    const auto b_before = line_slots(b.board());

    // A to C, through B.
    ASSERT_EQ(a.kernel_command({"bridge", "gamma@Otto", "irgendwo@Hans", "Hallo C"}), 0);
    ASSERT_TRUE(eventually([&] { return c.board().inside[2].typ == t_mes; })) << b.bridge().err() << c.bridge().err();
    EXPECT_EQ(c.board().inside[2].from_syno.str(), "gamma@Otto");
    EXPECT_EQ(c.board().inside[2].data.str(), "Hallo C");
    EXPECT_EQ(c.board().inside[2].from_line, 51);

    // C to A, through B the other way.
    ASSERT_EQ(c.kernel_command({"bridge", "alpha@Hans", "beta@Eva", "Hallo A"}), 0);
    ASSERT_TRUE(eventually([&] { return a.board().inside[0].typ == t_mes; })) << b.bridge().err();
    EXPECT_EQ(a.board().inside[0].data.str(), "Hallo A");
    EXPECT_EQ(a.board().inside[2].typ, t_nix);

    // B passed both on and kept nothing on its lines, though a Hans is online there too.
    auto on_b = b.board();
    EXPECT_TRUE(line_slots(on_b) == b_before);
    EXPECT_EQ(on_b.nodebridge.typ, t_nix);
    EXPECT_EQ(on_b.nodebridge.suser.str(), "alpha@Hans");  // its working copy of the last frame
}

TEST(link_test, with_every_box_at_the_default_name_the_first_box_delivers_or_drops) {
    REQUIRE_TOOL("socat", socat);
    temp_dir t;
    box a(t / "a"), b(t / "b"), c(t / "c");
    null_modem ab(*socat, t / "ttyA", t / "ttyB1", t.path());
    null_modem bc(*socat, t / "ttyB2", t / "ttyC", t.path());
    ASSERT_EQ(b.kernel_command({"state", "4", "online", "Hans"}), 0);
    ASSERT_EQ(c.kernel_command({"state", "4", "online", "Hans"}), 0);
    ASSERT_EQ(c.kernel_command({"state", "5", "online", "Grete"}), 0);
    a.start_bridge({{0, ab.end_a()}});
    b.start_bridge({{0, ab.end_b()}, {1, bc.end_a()}});
    c.start_bridge({{0, bc.end_b()}});
    const auto c_before = line_slots(c.board());

    ASSERT_EQ(a.kernel_command({"bridge", "orbit@Otto", "orbit@Hans", "Bei B"}), 0);
    ASSERT_TRUE(eventually([&] { return b.board().inside[3].typ == t_mes; }));
    // Grete is only on C; B takes the frame for itself and drops it.
    ASSERT_EQ(a.kernel_command({"bridge", "orbit@Otto", "orbit@Grete", "Nie bei C"}), 0);
    ASSERT_TRUE(eventually([&] {
        auto on_b = b.board();
        return on_b.nodebridge.data.str() == "Nie bei C" && on_b.nodebridge.typ == t_nix;
    }));
    std::this_thread::sleep_for(1s);  // what B passed on would be at C long since
    EXPECT_TRUE(line_slots(c.board()) == c_before);
}

// The line's program taking the message in its slot.
void take_message(const std::filesystem::path& mailbox, int line) {
    memory::release();
    auto* live = board_testing::attach_board(mailbox);
    ASSERT_NE(live, nullptr);
    formats::store_typ(live->inside[line - 1].typ, t_nix);
    memory::release();
}

// B alone, its two ports held by the test as the far ends of two pseudo-terminals.
struct one_box : ::testing::Test {
    temp_dir t;
    std::unique_ptr<box> b;
    std::unique_ptr<line_end> p0, p1;

    void start(std::map<std::string, std::string> env = {}) {
        b = std::make_unique<box>(t / "b");
        ASSERT_EQ(b->kernel_command({"state", "2", "online", "Hans"}), 0);
        ASSERT_EQ(b->kernel_command({"state", "5", "offline", "Karl"}), 0);
        b->start_bridge({{0, "pty " + (t / "p0").string()}, {1, "pty " + (t / "p1").string()}}, env);
        p0 = std::make_unique<line_end>(t / "p0");
        p1 = std::make_unique<line_end>(t / "p1");
    }
    void send(const formats::frame_typ& f) { p0->write(&f, sizeof f); }
    // Until the bridge has taken a frame whose sender field reads `suser` and freed its slot.
    bool handled(const std::string& suser, std::chrono::milliseconds limit = 10000ms) {
        return eventually(
            [&] {
                auto s = b->board().nodebridge;
                return s.suser.str() == suser && s.typ == t_nix;
            },
            limit);
    }
};

TEST_F(one_box, a_message_in_the_bridge_slot_goes_out_on_every_port_as_one_frame) {
    start();
    ASSERT_EQ(b->kernel_command({"bridge", "fern@Otto", "fern@Eva", "Hinaus", "--from-line", "3", "--to-line", "7"}), 0);
    ASSERT_TRUE(p0->read_bytes(582));
    ASSERT_TRUE(p1->read_bytes(582));
    p0->read_for(300ms);
    p1->read_for(0ms);
    ASSERT_EQ(p0->got.size(), 582u);
    ASSERT_EQ(p1->got.size(), 582u);
    auto slot = b->board().nodebridge;
    EXPECT_EQ(slot.typ, t_nix);
    const auto* bytes = formats::bytes_of(slot);
    const auto want = unstamped(std::vector<std::uint8_t>(bytes, bytes + 581));
    for (auto* got : {&p0->got, &p1->got}) {
        EXPECT_EQ((*got)[0], t_mes);
        const auto seen = unstamped(*got);
        EXPECT_TRUE(std::equal(seen.begin() + 1, seen.begin() + 581, want.begin() + 1));
        EXPECT_EQ((*got)[581], 0);  // the filler
    }
    // One stamp for both copies: a box that gets the message by two ways takes it once.
    EXPECT_TRUE(p0->got == p1->got);
}

TEST_F(one_box, a_frame_for_another_box_goes_on_to_the_other_port_only) {
    start();
    auto f = make_frame("fern@Otto", "fern@Eva", "Weiter");
    f.filler = 0x5A;
    std::memset(f.slot.data.chars + 6, 'r', 200);  // behind the text: carried as it stands
    send(f);
    ASSERT_TRUE(p1->read_bytes(582));
    ASSERT_TRUE(handled("fern@Otto"));
    p0->read_for(300ms);
    EXPECT_TRUE(p0->got.empty());
    f.filler = 0;
    const auto* want = formats::bytes_of(f);
    EXPECT_TRUE(std::equal(p1->got.begin(), p1->got.end(), want));
}

TEST_F(one_box, a_frame_for_nobody_online_here_changes_no_slot) {
    start();
    const auto before = line_slots(b->board());
    struct row {
        const char* why;
        std::string suser, euser;
    };
    for (const row& r : std::vector<row>{
             {"unknown user", "orbit@Otto1", "orbit@Niemand"},
             {"user offline", "orbit@Otto2", "orbit@Karl"},
             {"name in another case", "orbit@Otto3", "orbit@hans"},
             {"no @ in the recipient", "orbit@Otto4", "Hans"},
             {"box name in another case", "Orbit@Otto5", "orbit@Hans"},
         }) {
        send(make_frame(r.suser, r.euser, "Text"));
        ASSERT_TRUE(handled(r.suser)) << r.why;
        EXPECT_TRUE(line_slots(b->board()) == before) << r.why;
    }
    EXPECT_TRUE(p1->read_bytes(582));  // only the frame for another box ("Orbit") went on
    p0->read_for(200ms);
    EXPECT_TRUE(p0->got.empty());
    EXPECT_EQ(p1->got.size(), 582u);
}

TEST_F(one_box, overlong_length_bytes_are_cut_to_their_fields) {
    start();
    // The sender field says 255 characters, the field holds 160: the first 160 count.
    auto f = make_frame("", "orbit@Hans", "");
    std::string sender = "orbit@" + std::string(200, 'S');
    std::memcpy(f.slot.suser.chars, sender.data(), 160);
    f.slot.suser.len = 255;
    f.slot.data = std::string(255, 'D');
    send(f);
    ASSERT_TRUE(eventually([&] { return b->board().inside[1].typ == t_mes; }));
    auto board = b->board();
    EXPECT_EQ(board.nodebridge.suser.len, 160);
    EXPECT_EQ(board.nodebridge.euser.str(), "orbit@Hans");
    EXPECT_EQ(board.inside[1].from_syno.str(), sender.substr(0, 40));
    EXPECT_EQ(board.inside[1].data.str(), std::string(255, 'D'));

    // A recipient field that says more than it holds addresses the 154 characters behind "@".
    auto g = make_frame("orbit@Lang", "", "x");
    std::string to = "orbit@Hans" + std::string(200, 'E');
    std::memcpy(g.slot.euser.chars, to.data(), 160);
    g.slot.euser.len = 200;
    const auto before = line_slots(b->board());
    send(g);
    ASSERT_TRUE(handled("orbit@Lang"));
    board = b->board();
    EXPECT_EQ(board.nodebridge.euser.len, 160);
    EXPECT_EQ(board.nodebridge.from_line, 3);  // the byte behind the field is the frame's own
    EXPECT_TRUE(line_slots(board) == before);
}

TEST_F(one_box, a_link_that_lost_a_byte_is_back_in_step_after_the_wait) {
    start({{"ORBIT_NODEBRIDGE_FRAME_WAIT", "1.5"}});
    // A frame whose halves arrive apart, within the wait, is one frame.
    auto whole = make_frame("orbit@Eins", "orbit@Hans", "Eins");
    p0->write(&whole, 300);
    std::this_thread::sleep_for(500ms);
    p0->write(formats::bytes_of(whole) + 300, 282);
    ASSERT_TRUE(eventually([&] { return b->board().inside[1].typ == t_mes; }));
    EXPECT_EQ(b->board().inside[1].data.str(), "Eins");
    ASSERT_EQ(b->kernel_command({"state", "2", "online", "Hans"}), 0);
    take_message(b->dir(), 2);

    // One byte lost: 581 bytes come, then nothing; the next frame after the wait is read whole.
    auto broken = make_frame("orbit@Zwei", "orbit@Hans", "Zwei");
    p0->write(&broken, 581);
    std::this_thread::sleep_for(2500ms);
    auto next = make_frame("orbit@Drei", "orbit@Hans", "Drei");
    send(next);
    ASSERT_TRUE(eventually([&] { return b->board().inside[1].typ == t_mes; })) << "not back in step";
    EXPECT_EQ(b->board().inside[1].data.str(), "Drei");
}

TEST_F(one_box, a_slot_that_stays_busy_drops_the_message_after_the_wait) {
    start({{"ORBIT_NODEBRIDGE_SLOT_WAIT", "1"}});
    ASSERT_EQ(b->kernel_command({"send", "2", "Vom Sysop"}), 0);  // nobody on line 2 takes it
    send(make_frame("orbit@Otto", "orbit@Hans", "Zu sp\x84t"));
    ASSERT_TRUE(handled("orbit@Otto"));
    std::this_thread::sleep_for(2500ms);  // well past the wait
    take_message(b->dir(), 2);
    std::this_thread::sleep_for(1000ms);  // what still waited would be in the slot by now
    auto slot = b->board().inside[1];
    EXPECT_EQ(slot.typ, t_nix);
    EXPECT_EQ(slot.data.str(), "Vom Sysop");
    EXPECT_EQ(slot.from_line, 4);
}

TEST_F(one_box, a_busy_line_holds_up_nobody_else_and_its_messages_keep_their_order) {
    start({{"ORBIT_NODEBRIDGE_SLOT_WAIT", "20"}});
    ASSERT_EQ(b->kernel_command({"state", "3", "online", "Grete"}), 0);
    ASSERT_EQ(b->kernel_command({"send", "2", "Vom Sysop"}), 0);
    send(make_frame("orbit@Otto1", "orbit@Hans", "Eins"));
    send(make_frame("orbit@Otto2", "orbit@Hans", "Zwei"));
    send(make_frame("orbit@Otto3", "orbit@Grete", "Gleich"));
    // Grete has hers long before Hans's wait could be over.
    ASSERT_TRUE(eventually([&] { return b->board().inside[2].typ == t_mes; }, 5000ms));
    EXPECT_EQ(b->board().inside[2].data.str(), "Gleich");
    EXPECT_EQ(b->board().inside[1].data.str(), "Vom Sysop");
    for (const char* text : {"Eins", "Zwei"}) {
        take_message(b->dir(), 2);
        ASSERT_TRUE(eventually(
            [&] {
                auto slot = b->board().inside[1];
                return slot.typ == t_mes && slot.data.str() == text;
            },
            5000ms))
            << text;
    }
}

TEST_F(one_box, a_slot_freed_during_the_wait_gets_the_message_only_if_its_user_is_still_there) {
    start({{"ORBIT_NODEBRIDGE_SLOT_WAIT", "20"}});
    struct row {
        const char* why;
        std::string suser, alias_meanwhile;
        bool delivered;
    };
    for (const row& r : std::vector<row>{
             {"the same user", "orbit@Otto1", "Hans", true},
             {"someone else on the line now", "orbit@Otto2", "Fritz", false},
         }) {
        ASSERT_EQ(b->kernel_command({"state", "2", "online", "Hans"}), 0);
        ASSERT_EQ(b->kernel_command({"send", "2", "Vom Sysop"}), 0);
        send(make_frame(r.suser, "orbit@Hans", "Nachricht"));
        ASSERT_TRUE(handled(r.suser)) << r.why;
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(b->kernel_command({"state", "2", "online", r.alias_meanwhile}), 0);
        take_message(b->dir(), 2);
        if (r.delivered) {
            ASSERT_TRUE(eventually([&] { return b->board().inside[1].typ == t_mes; }, 5000ms)) << r.why;
        } else {
            std::this_thread::sleep_for(1000ms);
        }
        auto slot = b->board().inside[1];
        EXPECT_EQ(slot.typ, r.delivered ? t_mes : t_nix) << r.why;
        EXPECT_EQ(slot.data.str(), r.delivered ? "Nachricht" : "Vom Sysop") << r.why;
        if (r.delivered) take_message(b->dir(), 2);
    }
}

TEST_F(one_box, a_frame_of_a_type_the_board_does_not_know_is_not_delivered) {
    start();
    const auto before = line_slots(b->board());
    send(make_frame("orbit@Otto", "orbit@Hans", "Belegt", 0xFF));
    ASSERT_TRUE(handled("orbit@Otto"));
    EXPECT_TRUE(line_slots(b->board()) == before);
    send(make_frame("orbit@Emp", "orbit@Hans", "Carried", formats::t_emp));
    ASSERT_TRUE(eventually([&] { return b->board().inside[1].typ == formats::t_emp; }));
}

}  // namespace

namespace {

// Links come back by themselves: a connecting box whose peer is not up yet keeps dialling, and
// after the peer's bridge ends and another starts on the same port, the link is there again.
TEST(link_comes_back, a_tcp_connect_box_started_before_its_peer_and_after_a_restart) {
    temp_dir t;
    box b(t / "b"), c(t / "c");
    const std::string tcp = "127.0.0.1:" + std::to_string(free_tcp_port());
    ASSERT_EQ(b.kernel_command({"state", "3", "online", "Hans"}), 0);
    c.start_bridge({{0, "tcp-connect " + tcp}}, {{"ORBIT_BOX_NAME", "gamma"}});
    b.start_bridge({{0, "tcp-listen " + tcp}}, {{"ORBIT_BOX_NAME", "beta"}});
    ASSERT_TRUE(c.told("Port 0: Verbindung steht")) << c.bridge().err();
    ASSERT_EQ(c.kernel_command({"bridge", "beta@Otto", "gamma@Hans", "Erste"}), 0);
    ASSERT_TRUE(eventually([&] { return b.board().inside[2].typ == t_mes; })) << c.bridge().err();
    EXPECT_EQ(b.board().inside[2].data.str(), "Erste");
    take_message(b.dir(), 3);

    // The listening box's bridge is killed and started again: the connecting one dials again.
    board_testing::stop(b.bridge(), SIGKILL);
    b.start_bridge({{0, "tcp-listen " + tcp}}, {{"ORBIT_BOX_NAME", "beta"}});
    ASSERT_TRUE(c.told("Port 0: Verbindung steht", 2)) << c.bridge().err();
    ASSERT_EQ(c.kernel_command({"bridge", "beta@Otto", "gamma@Hans", "Zweite"}), 0);
    ASSERT_TRUE(eventually([&] { return b.board().inside[2].typ == t_mes; })) << c.bridge().err();
    EXPECT_EQ(b.board().inside[2].data.str(), "Zweite");
}

}  // namespace
