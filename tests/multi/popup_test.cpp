// The pop-up for real: the kernel, a program on a line sharing the board, and its caller on a pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "formats/board.hpp"
#include "tests/kernel/kernel_process.hpp"
#include "tests/support/child.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using board_testing::attach_board;
using board_testing::eventually;
using board_testing::report_of;
using board_testing::resident_kernel;
using test_support::temp_dir;

// The caller's terminal on the far side of the program's FOSSIL line.
class caller_terminal {
public:
    explicit caller_terminal(const std::filesystem::path& link) {
        if (!eventually([&] { return std::filesystem::exists(link); }))
            throw std::runtime_error("the line was not opened");
        fd_ = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) throw std::runtime_error("cannot open the caller's terminal");
        termios t;
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
    }
    ~caller_terminal() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Collects what arrives until `marker` has come after `from`, or the time is up.
    bool read_until(std::string_view marker, std::chrono::milliseconds limit = 10000ms, std::size_t from = 0) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (got.find(marker, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            pump(20);
        }
        return true;
    }
    void read_for(std::chrono::milliseconds span) {
        auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) pump(20);
    }
    void type(std::string_view keys) {
        ASSERT_EQ(::write(fd_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    std::string got;

private:
    void pump(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) > 0 && (p.revents & POLLIN)) {
            char buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        }
    }
    int fd_ = -1;
};

struct popup_test : ::testing::Test {
    temp_dir box;
    std::filesystem::path com1 = box / "com1";
    std::map<std::string, std::string> line_env{{"ORBIT_COM1", "pty " + com1.string()}};
    void TearDown() override { memory::release(); }
};

TEST_F(popup_test, a_message_left_by_the_kernel_pops_up_on_both_screens_and_frees_the_slot) {
    struct row {
        std::string from, text;
        std::string wire;    // ESC 7 ... ESC 8 as the caller's terminal gets it
        std::string screen;  // row 12 of the local screen
        std::string column;
        int line = 2;
    };
    const std::string long_text(100, 'x');
    for (const row& r : std::vector<row>{
             {"Otto", "Hallo",
              "\x1b"
              "7\x1b[012;030H\x1b[1;33mOtto (Line 3): Hallo\x1b"
              "8",
              "Otto (Line 3): Hallo", "30"},
             // 115 characters: from column 1, cut at column 80.
             {"Otto", long_text,
              "\x1b"
              "7\x1b[012;001H\x1b[1;33mOtto (Line 3): " +
                  std::string(65, 'x') +
                  "\x1b"
                  "8",
              "Otto (Line 3): " + std::string(65, 'x'), "1"},
             // The last line's slot is the board's last.
             {"Otto", "Hallo",
              "\x1b"
              "7\x1b[012;030H\x1b[1;33mOtto (Line 3): Hallo\x1b"
              "8",
              "Otto (Line 3): Hallo", "30", 8},
         }) {
        const std::string line_no = std::to_string(r.line);
        const std::size_t slot = static_cast<std::size_t>(r.line - 1);
        resident_kernel k(box.path());
        ASSERT_EQ(k.command({"state", line_no, "online", "Hans"}).exit_code, 0);
        ASSERT_EQ(k.command({"send", line_no, r.text, "--from", r.from, "--from-line", "3"}).exit_code, 0);
        auto* board = attach_board(box.path());
        ASSERT_NE(board, nullptr);
        ASSERT_EQ(formats::load_typ(board->inside[slot].typ), formats::t_mes);

        std::filesystem::remove(com1);
        test_support::child line(BOARD_LINE, {"older", box.str(), line_no, "on", "10000"}, line_env);
        line.close_input();  // no keys on the local keyboard
        caller_terminal caller(com1);
        EXPECT_TRUE(
            caller.read_until("\x1b"
                              "8"))
            << caller.got;
        EXPECT_EQ(line.finish(), 0) << line.output();
        EXPECT_EQ(caller.got, r.wire);

        auto report = report_of(line.output());
        EXPECT_EQ(report["row12"], r.screen);
        EXPECT_EQ(report["column"], r.column);
        EXPECT_EQ(report["attr"], "0E");     // yellow on black
        EXPECT_EQ(report["cursor"], "5,3");  // back where the program had it
        EXPECT_EQ(formats::load_typ(board->inside[slot].typ), formats::t_nix);
        EXPECT_EQ(board->inside[slot].real_syno.str(), "Hans");
        memory::release();
    }
}

TEST_F(popup_test, nothing_is_shown_or_touched_where_no_message_is_for_this_program) {
    struct row {
        const char* why;
        std::string line, ready;
        std::string typ;
    };
    for (const row& r : std::vector<row>{
             {"a slot of another type", "2", "on", "t_emp"},
             {"the pop-up switched off", "2", "off", "t_mes"},
             {"no line", "0", "on", "t_mes"},
             {"a line beyond the board", "9", "on", "t_mes"},
         }) {
        resident_kernel k(box.path());
        for (int n = 1; n <= 8; ++n)
            ASSERT_EQ(k.command({"send", std::to_string(n), "Text " + std::to_string(n), "--typ", r.typ}).exit_code, 0);
        auto* board = attach_board(box.path());
        ASSERT_NE(board, nullptr);
        std::vector<std::uint8_t> before(formats::bytes_of(*board), formats::bytes_of(*board) + sizeof *board);

        std::filesystem::remove(com1);
        test_support::child line(BOARD_LINE, {"older", box.str(), r.line, r.ready, "600"}, line_env);
        line.close_input();  // no keys on the local keyboard
        caller_terminal caller(com1);
        EXPECT_EQ(line.finish(), 0) << r.why << line.output();
        caller.read_for(100ms);
        EXPECT_EQ(caller.got, "") << r.why;
        EXPECT_EQ(report_of(line.output())["row12"], "") << r.why;
        std::vector<std::uint8_t> after(formats::bytes_of(*board), formats::bytes_of(*board) + sizeof *board);
        EXPECT_TRUE(before == after) << r.why;
        memory::release();
    }
}

TEST_F(popup_test, the_newer_version_takes_the_message_from_the_board_file_and_waits_for_a_key) {
    struct row {
        std::vector<std::string> args;
        std::string after;  // what follows ESC 8 on the line
    };
    for (const row& r : std::vector<row>{
             {{"newer", "2", "on", "20000"}, "\x1b[1;37;44m"},  // the colours in force before
             // Before the first colour change there is nothing to give back, and nothing is sent.
             {{"newer", "2", "on", "20000", "fresh"}, ""},
         }) {
        temp_dir here;
        std::string file = (here / "board.dat").string();
        auto board_cmd = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {here.str(), "--board-file", file});
            return test_support::run_program(test_support::kernel_program, args);
        };
        ASSERT_EQ(board_cmd({"state", "2", "online", "Hans"}).exit_code, 0);
        ASSERT_EQ(board_cmd({"send", "2", "Hallo", "--from", "Otto", "--from-line", "3"}).exit_code, 0);
        ASSERT_EQ(board_cmd({"send", "4", "Nicht f\xc3\xbcr Line 2"}).exit_code, 0);

        auto env = line_env;
        env["ORBIT_COM1"] = "pty " + (here / "com1").string();
        env["ORBIT_BOARD_FILE"] = file;
        test_support::child line(BOARD_LINE, r.args, env);
        line.close_input();  // no keys on the local keyboard
        caller_terminal caller(here / "com1");
        const std::string shown =
            "\x1b"
            "7\x1b[12;28H\x1b[1;32;40mVon Otto (Line 3): Hallo";
        ASSERT_TRUE(caller.read_until(shown)) << caller.got;
        std::size_t at = caller.got.find(shown) + shown.size();

        // While the text stands, the mailbox changes the line's state; then the caller presses keys.
        caller.read_for(300ms);
        EXPECT_EQ(caller.got.substr(at), "");  // still waiting for a key
        ASSERT_EQ(board_cmd({"state", "2", "chat", "Hansi"}).exit_code, 0);
        caller.type("ab");
        EXPECT_TRUE(
            caller.read_until("\x1b"
                              "8" +
                                  r.after,
                              10000ms, at))
            << caller.got;
        EXPECT_EQ(line.finish(), 0) << line.output();
        caller.read_for(100ms);
        std::string rest = caller.got.substr(at);
        EXPECT_EQ(rest.substr(0, 2 + r.after.size()),
                  "\x1b"
                  "8" +
                      r.after);
        EXPECT_EQ(rest.find('\x1b', 2 + r.after.size()), std::string::npos) << rest;

        auto report = report_of(line.output());
        EXPECT_EQ(report["row12"], "Von Otto (Line 3): Hallo");
        EXPECT_EQ(report["column"], "28");
        EXPECT_EQ(report["attr"], "0A");  // light green on black
        EXPECT_EQ(report["cursor"], "5,3");
        EXPECT_EQ(report["keys_left"], "0");

        auto bytes = test_support::read_bytes(file);
        ASSERT_EQ(bytes.size(), 4334u);
        const std::uint8_t* slot = bytes.data() + 394;
        EXPECT_EQ(slot[0], formats::t_nix);
        EXPECT_EQ(slot[1], formats::s_chat);  // the mailbox's change during the pause is kept
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot + 45), slot[44]), "Hansi");
        EXPECT_EQ(bytes[3 * 394], formats::t_mes);  // another line's message stays
    }
}

}  // namespace
