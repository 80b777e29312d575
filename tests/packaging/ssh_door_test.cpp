// Callers over SSH: a local sshd starts orbit-door from authorized_keys, real ssh clients in real terminals chat through it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "formats/swap.hpp"
#include "tests/console/tmux_session.hpp"
#include "tests/fossil/peers.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::run_program;
using test_support::temp_dir;

// Gives one byte of the swap file, the one at the offset swap_position works out for this writer
// and reader. An offset at or past the end of the file gives 0 instead of an out-of-range read, so
// the waits below can poll with it.
std::uint8_t swap_state(const fs::path& file, std::uint8_t writer, std::uint8_t reader) {
    auto bytes = test_support::read_bytes(file);
    const auto at = static_cast<std::size_t>(formats::swap_position(writer, reader));
    return at < bytes.size() ? bytes[at] : 0;
}

// The trailing newline of id has to go, because the name is set into the middle of the ssh command
// and compared with what Erika's bar shows.
std::string login_name() {
    auto r = run_program("/usr/bin/id", {"-un"});
    std::string n = r.out;
    while (!n.empty() && n.back() == '\n') n.pop_back();
    return n;
}

// The processes a terminal's shell started, from the kernel's list of its children.
std::vector<pid_t> children_of(pid_t parent) {
    // The number stands twice because a process's main thread has the process's own id as its
    // thread id. A process that is gone leaves the stream unopened, and the list comes back empty.
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    std::vector<pid_t> pids;
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
}

class ssh_door : public ::testing::Test {
protected:
    void SetUp() override {
        // An absolute path is needed: sshd executes itself again for its connections and refuses
        // to start from a relative one.
        sshd_path = "/usr/sbin/sshd";
        if (!fs::exists(sshd_path) || fossil_peers::on_path("ssh").empty() || fossil_peers::on_path("tmux").empty() ||
            fossil_peers::on_path("ssh-keygen").empty())
            GTEST_SKIP() << "openssh-server, openssh-client or tmux not installed";
        // sshd's privilege separation directory, which its package makes at boot.
        std::error_code ec;
        // The error goes into ec and is not looked at, so a user who may not write to /run gets no
        // exception here.
        fs::create_directories("/run/sshd", ec);
        fs::create_directories(dir / "chat");
        ASSERT_EQ(run_program("splitsetup", {(dir / "chat").string() + "/"}).exit_code, 0);
        test_support::write_text(dir / "door.conf", "ORBIT_SWAP_PATH=" + (dir / "chat").string() +
                                                        "/\nORBIT_CHAT_ROWS=24\nORBIT_CARRIER_SECONDS=2\n");
        // ssh-keygen puts the public half of each pair beside it as .pub; authorized_keys below is
        // built from those of the two callers.
        for (const char* key : {"host_key", "hans_key", "erika_key"})
            ASSERT_EQ(run_program(fossil_peers::on_path("ssh-keygen"),
                                  {"-q", "-t", "ed25519", "-N", "", "-f", (dir / key).string()})
                          .exit_code,
                      0);
        // One key per caller, each forced into the door: Hans on line 2 by name, Erika on the
        // first free line under her own name.
        const std::string door = "ORBIT_DOOR_CONF=" + (dir / "door.conf").string() + " " +
                                 test_support::bin_path("orbit-door") + " ssh";
        // sshd runs the command= of the key that logged in, whatever the client asks for, and runs
        // it through the user's shell, which is why the ORBIT_DOOR_CONF assignment can stand in
        // front. The newline at the end of hans_key.pub ends his entry, so Erika's begins on a
        // line of its own.
        test_support::write_text(dir / "authorized_keys",
                                 "command=\"" + door + " 2 Hans\",no-port-forwarding,no-agent-forwarding " +
                                     test_support::read_text(dir / "hans_key.pub") + "command=\"" + door +
                                     " \",no-port-forwarding " + test_support::read_text(dir / "erika_key.pub"));
        port = fossil_peers::free_tcp_port();
        // StrictModes is off because sshd would otherwise judge the owner and mode of the
        // directories above authorized_keys, here a temporary one. Root may log in by key, so the
        // test can also run as root.
        test_support::write_text(dir / "sshd_config",
                                 "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " +
                                     (dir / "host_key").string() + "\nAuthorizedKeysFile " +
                                     (dir / "authorized_keys").string() +
                                     "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                     "UsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
                                     "PidFile " +
                                     (dir / "sshd.pid").string() + "\nAllowUsers " + login_name() + "\n");
        // With -D sshd stays in the foreground, so this pid is the server itself and TearDown can
        // signal and reap it.
        sshd = fossil_peers::spawn(sshd_path, {"-D", "-e", "-f", (dir / "sshd_config").string()}, {});
        ASSERT_TRUE(fossil_peers::wait_listening(port, 30000)) << "sshd did not listen";
    }
    void TearDown() override {
        // TearDown runs even when SetUp skipped or stopped early, and sshd is then still -1. kill
        // with -1 would signal every process the user may signal.
        if (sshd > 0) {
            ::kill(sshd, SIGTERM);
            fossil_peers::wait_child(sshd, 10000);
        }
    }

    // The key given by -i decides which entry, and so which line and name, the caller gets;
    // IdentitiesOnly keeps an agent's keys from being offered instead. BatchMode makes a refused
    // login fail rather than wait at a prompt, and the host key, new in each run, is not written
    // to the user's known_hosts.
    std::string ssh_command(const char* key) {
        return "ssh -tt -p " + std::to_string(port) + " -i " + (dir / key).string() +
               " -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no"
               " -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR " +
               login_name() + "@127.0.0.1";
    }

    temp_dir dir;
    std::string sshd_path;
    int port = 0;
    pid_t sshd = -1;
};

// The names are looked for anywhere on the screen, not only on a bar, so other fixed text such as
// the hint "Ende mit CTRL-X" can be passed as well.
bool shows_bars_of(const std::string& screen, const std::vector<std::string>& names) {
    if (screen.find("\xe2\x96\x93") == std::string::npos) return false;
    for (const auto& n : names)
        if (screen.find(n) == std::string::npos) return false;
    return true;
}

TEST_F(ssh_door, two_ssh_callers_chat_and_a_dropped_connection_ends_its_copy) {
    fs::create_directories(dir / "t1");
    fs::create_directories(dir / "t2");
    tmux_testing::session hans(dir / "t1", ssh_command("hans_key"));
    // Hans's chat must stand before Erika calls, so a failure here concerns sshd or a single door
    // and not the two together.
    ASSERT_TRUE(hans.wait_for([](const std::string& s) {
        return shows_bars_of(s, {"Hans", "Ende mit CTRL-X"});
    })) << hans.screen();
    tmux_testing::session erika(dir / "t2", ssh_command("erika_key"));
    // Erika's key names no line and no name: her copy took line 1, the first that no door holds,
    // under her login name.
    for (auto* s : {&hans, &erika})
        ASSERT_TRUE(s->wait_for([](const std::string& screen) {
            return shows_bars_of(screen, {"Hans", login_name()});
        })) << s->screen();
    const fs::path swap = dir / "chat" / "ch_swap.krl";
    EXPECT_EQ(swap_state(swap, 2, 1), formats::swap_joined);
    EXPECT_EQ(swap_state(swap, 1, 2), formats::swap_joined);

    hans.type("Moin aus der Ferne");
    hans.keys({"Enter"});
    EXPECT_TRUE(erika.wait_for_text("Moin aus der Ferne")) << erika.screen();
    erika.type("Sch\xc3\xb6n, dass du da bist");
    erika.keys({"Enter"});
    EXPECT_TRUE(hans.wait_for_text("Sch\xc3\xb6n, dass du da bist")) << hans.screen();

    // Hans's connection drops (his ssh client dies): his copy has no carrier, leaves the chat
    // after the carrier time, and Erika's screen is one window again.
    const pid_t shell = static_cast<pid_t>(std::stol(hans.query("#{pane_pid}")));
    std::vector<pid_t> clients;
    // The list is assigned inside the condition, so the one that ended the wait is the one killed
    // below.
    ASSERT_TRUE(test_support::wait_until([&] { return !(clients = children_of(shell)).empty(); }));
    // SIGKILL cannot be caught, so the client gets no chance to end the session in an orderly way.
    for (pid_t p : clients) ::kill(p, SIGKILL);
    EXPECT_TRUE(test_support::wait_until([&] { return swap_state(swap, 2, 1) == formats::swap_left; }))
        << "the copy of the dropped caller did not leave";
    // Neither typed line contains "Hans", so his name can only go from the screen with his bar.
    EXPECT_TRUE(erika.wait_for([](const std::string& s) { return s.find("Hans") == std::string::npos; }))
        << erika.screen();
    // Erika leaves by the key instead, and her record must reach the same state as that of the
    // dropped caller.
    erika.keys({"C-x"});
    EXPECT_TRUE(test_support::wait_until([&] { return swap_state(swap, 1, 2) == formats::swap_left; }));
}

}  // namespace
