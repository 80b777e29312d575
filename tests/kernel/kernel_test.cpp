// The kernel stand-in as a real resident process: publication, subcommands, waits and its end.
#include <gtest/gtest.h>

#include <fstream>

#include "formats/board.hpp"
#include "platform/memory/memory.hpp"
#include "tests/kernel/kernel_process.hpp"
#include "tests/support/test_support.hpp"

namespace {

using board_testing::attach_board;
using board_testing::eventually;
using board_testing::resident_kernel;
using test_support::child;
using test_support::read_bytes;
using test_support::temp_dir;

// attach_board maps the memory for the whole process, so each test lets go of it at the end; the
// next one would otherwise start out attached to a kernel that is gone. The kernels are locals of
// the test bodies and have ended before TearDown runs.
struct kernel_test : ::testing::Test {
    temp_dir box;
    void TearDown() override { memory::release(); }
};

TEST_F(kernel_test, publishes_the_board_and_writes_nil_when_stopped) {
    std::filesystem::path krl = box / "mail" / "system.krl";
    {
        // The linear address is 0x1000 * 16 + 0x123 = 0x10123, which 1012:0003 gives too. In
        // system.krl the offset comes before the segment, each low byte first.
        resident_kernel k(box.path(), {"--at", "1000:0123"});
        auto bytes = read_bytes(krl);
        ASSERT_GE(bytes.size(), 6u);
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4),
                  (std::vector<std::uint8_t>{0x23, 0x01, 0x00, 0x10}));
        EXPECT_EQ(bytes.back(), '\n');
        std::string mapping(bytes.begin() + 4, bytes.end() - 1);
        EXPECT_EQ(std::filesystem::file_size(mapping), memory::conventional_size);

        auto* board = attach_board(box.path());
        ASSERT_NE(board, nullptr);
        // Another segment and offset for the same linear address reach the same bytes.
        EXPECT_EQ(memory::resolve(memory::make_far(0x1012, 0x0003), 1), board);
        for (int n = 1; n <= 8; ++n) EXPECT_EQ(board->inside[n - 1].real_line, n);

        EXPECT_EQ(k.stop(SIGTERM), 0);
        // The file stays, cut down to a nil address without a path, so a program that reads it
        // finds no board.
        EXPECT_EQ(read_bytes(krl), (std::vector<std::uint8_t>{0, 0, 0, 0}));
        EXPECT_FALSE(std::filesystem::exists(mapping));
        EXPECT_FALSE(memory::owner_alive());
    }
    // Ctrl-C and a closed terminal are the other ways out.
    for (int sig : {SIGINT, SIGHUP}) {
        // Each round publishes over the nil address the kernel before left. The signals are
        // handled: an unhandled one would give 128 + its number instead of 0.
        resident_kernel again(box.path());
        EXPECT_EQ(again.stop(sig), 0) << sig;
        EXPECT_EQ(read_bytes(krl), (std::vector<std::uint8_t>{0, 0, 0, 0})) << sig;
    }
}

TEST_F(kernel_test, subcommands_fill_the_slots_as_the_mailbox_would) {
    resident_kernel k(box.path());
    auto* board = attach_board(box.path());
    ASSERT_NE(board, nullptr);

    auto r = k.command({"state", "3", "online", "J\xc3\xbcrgen"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A reference into the shared memory, so what the commands below write shows up here without
    // another look-up.
    const auto& slot = board->inside[2];
    EXPECT_EQ(slot.state, formats::s_online);
    EXPECT_EQ(slot.real_syno.str(), "J\x81rgen");  // stored in code page 437

    // The words after the line number are joined by single blanks. The literal is split after \x9f
    // because the e would count as a further hex digit.
    r = k.command({"send", "3",
                   "Gr\xc3\xbc\xc3\x9f"
                   "e",
                   "aus", "Berlin", "--from", "Hans", "--from-line", "2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(formats::load_typ(slot.typ), formats::t_mes);
    EXPECT_EQ(slot.from_syno.str(), "Hans");
    EXPECT_EQ(slot.from_line, 2);
    EXPECT_EQ(slot.data.str(),
              "Gr\x81\xe1"
              "e aus Berlin");

    r = k.command({"send", "5", "Hallo", "--typ", "t_emp"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(formats::load_typ(board->inside[4].typ), formats::t_emp);
    EXPECT_EQ(board->inside[4].from_line, formats::older::konsole);  // the sysop sits at the console
    EXPECT_EQ(board->inside[4].from_syno.str(), "Sysop");

    r = k.command({"bridge", "orbit@Hans", "nordbox@Maria", "Bis", "morgen", "--to-line", "7"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto& br = board->nodebridge;
    EXPECT_EQ(formats::load_typ(br.typ), 1);
    EXPECT_EQ(br.suser.str(), "orbit@Hans");
    EXPECT_EQ(br.euser.str(), "nordbox@Maria");
    EXPECT_EQ(br.to_line, 7);
    EXPECT_EQ(br.data.str(), "Bis morgen");

    r = k.command({"show"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(
        r.out.find(
            "Line  3  t_mes   s_online       Alias \"J\xc3\xbcrgen\"  von \"Hans\" (Line 2)  Text \"Gr\xc3\xbc\xc3\x9f"
            "e aus Berlin\""),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Line  5  t_emp"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Bridge   t_mes   von \"orbit@Hans\"  an \"nordbox@Maria\"  Lines 0/7  Text \"Bis morgen\""),
              std::string::npos)
        << r.out;
}

TEST_F(kernel_test, a_message_waits_while_the_slot_is_busy) {
    resident_kernel k(box.path());
    auto* board = attach_board(box.path());
    ASSERT_NE(board, nullptr);
    ASSERT_EQ(k.command({"send", "1", "erste"}).exit_code, 0);
    ASSERT_EQ(k.command({"bridge", "orbit@a", "x@b", "eins"}).exit_code, 0);

    // Standard error goes aside, so that what is read is standard output alone.
    child second(test_support::kernel_program, {box.str(), "send", "1", "zweite"}, {}, {}, "/dev/null",
                 box.path() / "second.err");
    child second_bridge(test_support::kernel_program, {box.str(), "bridge", "orbit@a", "x@b", "zwei"}, {}, {},
                        "/dev/null", box.path() / "second_bridge.err");
    EXPECT_TRUE(second.read_until("belegt"));
    EXPECT_TRUE(second_bridge.read_until("belegt"));
    // Time for a writer that does not really wait to end or overwrite the message; without the
    // pause the checks could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(second.running());
    EXPECT_TRUE(second_bridge.running());
    EXPECT_EQ(board->inside[0].data.str(), "erste");
    EXPECT_EQ(board->nodebridge.data.str(), "eins");

    // Taking the messages frees the slots, and the waiting writers go on.
    formats::store_typ(board->inside[0].typ, formats::t_nix);
    formats::store_typ(board->nodebridge.typ, formats::t_nix);
    EXPECT_EQ(second.finish(), 0);
    EXPECT_EQ(second_bridge.finish(), 0);
    EXPECT_EQ(formats::load_typ(board->inside[0].typ), formats::t_mes);
    EXPECT_EQ(board->inside[0].data.str(), "zweite");
    EXPECT_EQ(board->nodebridge.data.str(), "zwei");

    // A writer still waiting when the kernel goes gives up instead of waiting for ever.
    child third(test_support::kernel_program, {box.str(), "send", "1", "dritte"}, {}, {}, "/dev/null",
                box.path() / "third.err");
    // The third writer has to be waiting before the kernel is stopped; otherwise it could find no
    // kernel at its start, which is another way to exit with 1.
    EXPECT_TRUE(third.read_until("belegt"));
    EXPECT_EQ(k.stop(), 0);
    EXPECT_EQ(third.finish(), 1);
    EXPECT_NE(test_support::read_text(box.path() / "third.err").find("nicht mehr resident"), std::string::npos);
}

TEST_F(kernel_test, refuses_what_it_cannot_do) {
    // Code 1 is a sound command that finds no kernel, 2 a wrong command line. The second is
    // noticed first: send 1 without a text gives 2 though no kernel runs. Type 0 is refused
    // because it marks a free slot.
    struct row {
        std::vector<std::string> args;
        int code;
    };
    // Without a running kernel.
    for (const row& r : std::vector<row>{
             {{"show"}, 1},
             {{"send", "1", "x"}, 1},
             {{}, 2},
             {{"send", "1"}, 2},
             {{"state", "1", "irgendwie"}, 2},
             {{"send", "1", "x", "--typ", "0"}, 2},
             {{"send", "1", "x", "--bogus", "1"}, 2},
             {{"frobnicate"}, 2},
         }) {
        std::vector<std::string> args = r.args;
        // The rows get the mailbox as first argument except the empty one, which runs the program
        // with nothing at all. With the mailbox alone the program would become resident and not
        // return.
        if (!args.empty() || r.code != 2) args.insert(args.begin(), box.str());
        EXPECT_EQ(test_support::run_program(test_support::kernel_program, args).exit_code, r.code)
            << ::testing::PrintToString(args);
    }
    // A mailbox directory that is not there is not made up.
    EXPECT_EQ(test_support::run_program(test_support::kernel_program, {(box / "fehlt").string()}).exit_code, 1);
    EXPECT_FALSE(std::filesystem::exists(box / "fehlt"));

    resident_kernel k(box.path());
    for (const row& r : std::vector<row>{
             {{"send", "0", "x"}, 2},
             {{"send", "9", "x"}, 2},
             {{"state", "9", "online"}, 2},
             {{"--board-file", (box / "b.dat").string(), "bridge", "a@b", "c@d", "x"}, 2},
         }) {
        std::vector<std::string> args = r.args;
        EXPECT_EQ(k.command(args).exit_code, r.code) << ::testing::PrintToString(args);
    }
    // One kernel per mailbox: a second would take the board from under the attached programs.
    auto second = test_support::run_program(test_support::kernel_program, {box.str()});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("schon resident"), std::string::npos);
    // Attaching works only while system.krl is intact and the first kernel lives, so the refused
    // one has disturbed neither.
    ASSERT_NE(attach_board(box.path()), nullptr);
}

TEST_F(kernel_test, a_kernel_that_died_counts_as_not_resident) {
    {
        resident_kernel k(box.path());
        EXPECT_EQ(k.stop(SIGKILL), 128 + SIGKILL);
    }
    // Its publication still names the memory, but nobody holds it any more.
    EXPECT_EQ(attach_board(box.path()), nullptr);
    EXPECT_EQ(test_support::run_program(test_support::kernel_program, {box.str(), "show"}).exit_code, 1);
    // The old publication does not make this one refuse as already resident; what decides is
    // whether the owner lives.
    resident_kernel fresh(box.path());
    EXPECT_NE(attach_board(box.path()), nullptr);
}

TEST_F(kernel_test, a_board_file_keeps_the_newer_layout) {
    std::string file = (box / "board.dat").string();
    // No kernel is resident in this test: with --board-file the commands work on the file, which
    // the first one creates.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {box.str(), "--board-file", file});
        return test_support::run_program(test_support::kernel_program, args);
    };
    ASSERT_EQ(run({"state", "11", "chat", "Erika"}).exit_code, 0);
    ASSERT_EQ(run({"send", "11", "Kaffee?", "--from", "Otto", "--from-line", "3"}).exit_code, 0);
    auto bytes = read_bytes(file);
    ASSERT_EQ(bytes.size(), 4334u);
    const std::uint8_t* s = bytes.data() + 10 * 394;
    // Record layout: type at 0, state at 1, the sender's name with its length byte from 2, the
    // sender's line at 43, the alias from 44, the line's own number at 85, the text from 86. Each
    // name takes 1 + 40 bytes, so the first ends at 2 + 41 = 43.
    EXPECT_EQ(s[0], formats::t_mes);
    EXPECT_EQ(s[1], formats::s_chat);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s + 3), s[2]), "Otto");
    EXPECT_EQ(s[43], 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s + 45), s[44]), "Erika");
    EXPECT_EQ(s[85], 11);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s + 87), s[86]), "Kaffee?");
    EXPECT_EQ(run({"send", "12", "x"}).exit_code, 2);

    auto shown = run({"show"});
    EXPECT_NE(shown.out.find("Line 11  t_mes   s_chat         Alias \"Erika\"  von \"Otto\" (Line 3)  Text \"Kaffee?\""),
              std::string::npos)
        << shown.out;

    // The writer waits for the reader on the line to free the record.
    child second(test_support::kernel_program, {box.str(), "--board-file", file, "send", "11", "Tee?"}, {}, {},
                 "/dev/null", box.path() / "second.err");
    EXPECT_TRUE(second.read_until("belegt"));
    {
        // in together with out opens the file without emptying it. One zero byte over the type
        // frees the record, and the end of the block closes the stream, so the byte is out before
        // finish waits.
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(10 * 394);
        f.put(0);
    }
    EXPECT_EQ(second.finish(), 0);
    // Read anew, since bytes is only a snapshot; s points into the old buffer and must not be used
    // from here on.
    bytes = read_bytes(file);
    EXPECT_EQ(bytes[10 * 394], formats::t_mes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[10 * 394 + 87]), bytes[10 * 394 + 86]), "Tee?");
}

}  // namespace
