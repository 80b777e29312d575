// The indexer run as a program on real message bases: records byte for byte, numbers, errors.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "formats/info.hpp"
#include "formats/mail_header.hpp"
#include "tests/dos/holder.hpp"
#include "tests/support/child.hpp"
#include "tests/support/test_support.hpp"
#include "units/msgbase/header_reader.hpp"
#include "units/my_dos/my_dos.hpp"

namespace {

using formats::mail_header;
using test_support::read_bytes;
using test_support::run_program;
using test_support::temp_dir;

// 1 April 1996, 12:30:05: day 457, second 45005.
const std::map<std::string, std::string> clock_env = {{"ORBIT_CLOCK", "1996-04-01 12:30:05"}};

void write_info(const temp_dir& dir, std::int32_t counter) {
    formats::info_typ info{};
    info.anrufe = 1234;
    info.lastcaller = "Erika";
    info.chat = 1;
    info.counter = counter;
    info.nummer = "0815";
    std::vector<std::uint8_t> bytes(formats::bytes_of(info), formats::bytes_of(info) + sizeof info);
    test_support::write_bytes(dir / "info.dat", bytes);
}

// A base of `messages` empty messages, enough for a run that is still busy when a test steps in.
void write_empty_messages(const temp_dir& dir, int messages) {
    std::string one = "ABS: a\r\nLEN: 0\r\n\r\n", msg;
    msg.reserve(one.size() * messages);
    for (int i = 0; i < messages; ++i) msg += one;
    test_support::write_text(dir / "mails.msg", msg);
}

std::int32_t counter_of(const temp_dir& dir) {
    auto b = read_bytes(dir / "info.dat");
    formats::info_typ info{};
    std::memcpy(&info, b.data(), std::min(b.size(), sizeof info));
    return info.counter;
}

std::vector<mail_header> index_of(const temp_dir& dir) {
    auto b = read_bytes(dir / "mails.idx");
    EXPECT_EQ(b.size() % sizeof(mail_header), 0u);
    std::vector<mail_header> recs(b.size() / sizeof(mail_header));
    if (!b.empty()) std::memcpy(recs.data(), b.data(), recs.size() * sizeof(mail_header));
    return recs;
}

test_support::run_result run_hdrtab(const std::string& arg) { return run_program("hdrtab", {arg}, {}, clock_env); }

// A program found on PATH.
std::string on_path(const std::string& name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t end = path.find(':', at);
        if (end == std::string::npos) end = path.size();
        std::string candidate = path.substr(at, end - at) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return name;
}

// hdrtab killed after 20 s, so a run that would wait for ever fails instead of hanging.
test_support::run_result run_hdrtab_bounded(const std::string& arg) {
    return run_program(on_path("timeout"), {"-s", "KILL", "20", test_support::bin_path("hdrtab"), arg}, {}, clock_env);
}

// The record as it must come out, every byte written down by hand.
mail_header expected(std::int32_t head, std::int32_t data, std::int32_t size, std::int32_t nummer) {
    mail_header m{};
    std::memset(&m, 0, sizeof m);
    m.typ = formats::texte;
    m.neu = 1;
    m.size = size;
    m.head_pos = head;
    m.data_pos = data;
    m.nummer = nummer;
    m.scantage = 457;
    m.scanzeit = 45005;
    return m;
}

void expect_same(const mail_header& got, const mail_header& want, const std::string& what) {
    auto g = formats::bytes_of(got);
    auto w = formats::bytes_of(want);
    for (std::size_t i = 0; i < sizeof(mail_header); ++i) EXPECT_EQ(g[i], w[i]) << what << ": byte " << i;
}

TEST(hdrtab, indexes_every_message_byte_for_byte) {
    temp_dir dir;
    std::string msg =
        "ABS: Hans Meier\r\nEMP: /\r\nBET:    Hallo   Welt\r\nEDA: 199604011230xyz\r\nLEN: 17\r\nX-Egal: 1\r\n\r\n"
        "0123456789abcdefg"
        "ABS:Ohne Blank\r\nEMP: /nicht privat\r\nTYP: 1\r\nFILE: PROGRAMM_MIT_LANGEM.ZIP\r\nLEN: 3\r\n\r\nbin";
    test_support::write_text(dir / "mails.msg", msg);
    write_info(dir, 998);
    auto r = run_hdrtab(dir.str());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Messagebase-Index Creat Utility\nBearbeite Nachrichten...\nBearbeite Nr.: 1\nBearbeite Nr.: 2\n");
    auto recs = index_of(dir);
    ASSERT_EQ(recs.size(), 2u);

    const std::int32_t data1 = 91;
    mail_header a = expected(0, data1, 17, 998);
    a.absender = "Hans Meier";
    a.empfaenger = "/";
    a.privat = 1;
    a.betreff = "Hallo   Welt";
    a.datum.jahr = 1996;
    a.datum.tag = 1;
    a.datum.monat = 4;
    a.zeit.stunde = 12;
    a.zeit.minute = 30;
    a.name = "998.998";
    expect_same(recs[0], a, "text message");

    const std::int32_t head2 = data1 + 17;
    const std::int32_t data2 = head2 + 85;
    mail_header b = expected(head2, data2, 3, 999);
    b.typ = formats::binaer;
    b.absender = "Ohne Blank";
    b.empfaenger = "/nicht privat";
    b.name = "PROGRAMM_MIT";
    expect_same(recs[1], b, "file message");
    EXPECT_EQ(counter_of(dir), 1000);

    // info.dat keeps every other field.
    auto info = read_bytes(dir / "info.dat");
    ASSERT_EQ(info.size(), 139u);
    EXPECT_EQ(info[0], 1234 % 256);
    EXPECT_EQ(info[12], 5);
    EXPECT_EQ(info[93], 1);
    EXPECT_EQ(info[98], 4);
}

// Header shapes that decide where a message begins, where its body is and what its name is.
TEST(hdrtab, edge_cases_of_headers) {
    struct case_t {
        const char* what;
        std::string msg;
        std::int32_t counter;
        std::vector<std::pair<std::int32_t, std::int32_t>> positions;  // head_pos, data_pos
        std::vector<std::string> names;
        int progress_lines;
        std::string betreff = "";  // of the first record
    } cases[] = {
        {"counter 999 names 999.0", "EMP: a\r\nLEN: 0\r\n\r\n", 999, {{0, 18}}, {"999.0"}, 1},
        {"empty first line skipped", "\r\nABS: x\r\nLEN: 2\r\n\r\nzz", 1, {{0, 20}}, {"1.1"}, 1},
        {"second empty line does not end", "ABS: x\r\n\r\nLEN: 1\r\n\r\nq", 5, {{0, 20}}, {"5.5"}, 1},
        {"two stray bytes", "ABS: x\r\nLEN: 1\r\n\r\nq\r\n", 1, {{0, 18}}, {"1.1"}, 2},
        {"length beyond the end", "ABS: x\r\nLEN: 999\r\n\r\nq", 1, {{0, 20}}, {"1.1"}, 2},
        {"negative length counts 0",
         "ABS: x\r\nLEN: -30\r\n\r\nABS: y\r\nLEN: 0\r\n\r\n",
         1,
         {{0, 20}, {20, 38}},
         {"1.1", "2.2"},
         2},
        {"missing length reads the body as header",
         "ABS: x\r\nEMP: y\r\n\r\nBODY\r\nLEN: 1\r\n\r\nz",
         1,
         {{0, 18}, {18, 34}},
         {"1.1", "2.2"},
         2},
        {"empty TYP stays text", "TYP:\r\nFILE: A.ZIP\r\nLEN: 0\r\n\r\n", 7, {{0, 29}}, {"7.7"}, 1},
        {"header to the end of the file", "ABS: x\r\nEMP: y", 1, {{0, 14}}, {"1.1"}, 1},
        {"subject of blanks only keeps one", "BET:    \r\nLEN: 0\r\n\r\n", 1, {{0, 20}}, {"1.1"}, 1, " "},
        {"largest length ends the index there",
         "ABS: x\r\nLEN: 2147483647\r\n\r\nABS: y\r\nLEN: 0\r\n\r\nABS: z\r\nLEN: 0\r\n\r\n",
         1,
         {{0, 27}},
         {"1.1"},
         2},
    };
    for (auto& c : cases) {
        temp_dir dir;
        test_support::write_text(dir / "mails.msg", c.msg);
        write_info(dir, c.counter);
        auto r = run_hdrtab(dir.str() + "\\");
        EXPECT_EQ(r.exit_code, 0) << c.what;
        auto recs = index_of(dir);
        ASSERT_EQ(recs.size(), c.positions.size()) << c.what;
        for (std::size_t i = 0; i < recs.size(); ++i) {
            EXPECT_EQ(recs[i].head_pos, c.positions[i].first) << c.what;
            EXPECT_EQ(recs[i].data_pos, c.positions[i].second) << c.what;
            EXPECT_EQ(recs[i].name.str(), c.names[i]) << c.what;
            EXPECT_GE(recs[i].size, 0) << c.what;
        }
        if (!recs.empty()) {
            EXPECT_EQ(recs[0].betreff.str(), c.betreff) << c.what;
        }
        std::size_t shown = 0;
        for (std::size_t p = r.out.find("Bearbeite Nr.: "); p != std::string::npos;
             p = r.out.find("Bearbeite Nr.: ", p + 1))
            ++shown;
        EXPECT_EQ(shown, static_cast<std::size_t>(c.progress_lines)) << c.what;
        EXPECT_EQ(counter_of(dir), c.counter + static_cast<std::int32_t>(recs.size())) << c.what;
    }
}

TEST(hdrtab, second_run_differs_only_in_numbers_and_scan_time) {
    temp_dir dir;
    test_support::write_text(dir / "mails.msg", "ABS: a\r\nLEN: 1\r\n\r\nxABS: b\r\nLEN: 0\r\n\r\n");
    write_info(dir, 10);
    ASSERT_EQ(run_hdrtab(dir.str()).exit_code, 0);
    auto first = index_of(dir);
    auto r = run_program("hdrtab", {dir.str()}, {}, {{"ORBIT_CLOCK", "1996-04-02 08:00:00"}});
    ASSERT_EQ(r.exit_code, 0);
    auto second = index_of(dir);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(counter_of(dir), 14);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(second[i].nummer, first[i].nummer + 2);
        EXPECT_EQ(second[i].scantage, 458);
        mail_header a = first[i], b = second[i];
        a.nummer = b.nummer = 0;
        a.name = b.name = "";
        std::memset(a.name.chars, 0, sizeof a.name.chars);
        std::memset(b.name.chars, 0, sizeof b.name.chars);
        a.scantage = b.scantage = 0;
        a.scanzeit = b.scanzeit = 0;
        expect_same(b, a, "second run");
    }
}

TEST(hdrtab, empty_base_and_argument_forms) {
    temp_dir dir;
    test_support::write_text(dir / "mails.msg", "");
    write_info(dir, 1);
    auto r = run_hdrtab(dir.str() + "/");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Messagebase-Index Creat Utility\nBearbeite Nachrichten...\n");
    EXPECT_TRUE(read_bytes(dir / "mails.idx").empty());
    // A drive letter ending in a colon is used as it stands.
    test_support::write_text(dir / "MAILS.MSG", "LEN: 0\r\nA: b\r\n\r\n");
    std::filesystem::remove(dir / "mails.msg");
    r = run_program("hdrtab", {"m:"}, {}, {{"ORBIT_DRIVE_M", dir.str()}, {"ORBIT_CLOCK", "1996-04-01 12:30:05"}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(index_of(dir).size(), 1u);
}

TEST(hdrtab, failures_keep_the_old_index_and_end_with_one) {
    const std::vector<std::uint8_t> old_index(185, 0x33);
    {
        temp_dir dir;
        test_support::write_bytes(dir / "mails.idx", old_index);
        write_info(dir, 1);
        auto r = run_hdrtab(dir.str());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.out.find("Fehler beim \xc3\x96"
                             "ffnen der Daten-Datei ! (Error: 2)"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(read_bytes(dir / "mails.idx"), old_index);
    }
    {
        temp_dir dir;
        test_support::write_bytes(dir / "mails.idx", old_index);
        test_support::write_text(dir / "mails.msg", "LEN: 0\r\nA: b\r\n\r\n");
        auto r = run_hdrtab(dir.str());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.out.find("Fehler beim \xc3\x96"
                             "ffnen der Info-Datei ! (Error: 2)"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(read_bytes(dir / "mails.idx"), old_index);
    }
    {
        temp_dir dir;
        test_support::write_text(dir / "mails.msg", "LEN: 0\r\nA: b\r\n\r\n");
        write_info(dir, 1);
        test_support::write_bytes(dir / "mails.idx", old_index);
        ::chmod((dir / "mails.idx").c_str(), 0444);
        auto r = run_hdrtab(dir.str());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.out.find("Fehler beim \xc3\x96"
                             "ffnen der Index-Datei ! (Error: 5)"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(counter_of(dir), 1);
    }
    auto usage = run_program("hdrtab", {});
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_EQ(usage.out, "Messagebase-Index Creat Utility\nAufruf: hdrtab.exe Pfad\n");
}

TEST(hdrtab, waits_while_another_line_holds_info_dat) {
    temp_dir dir;
    test_support::write_text(dir / "mails.msg", "ABS: a\r\nLEN: 0\r\n\r\nABS: b\r\nLEN: 0\r\n\r\n");
    write_info(dir, 40);
    holder line((dir / "info.dat").string(), 0x12);
    ASSERT_EQ(line.result(), 0);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // The mailbox's line takes a number of its own meanwhile.
        line.release();
    });
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_hdrtab(dir.str());
    auto waited = std::chrono::steady_clock::now() - t0;
    releaser.join();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_GE(waited, std::chrono::milliseconds(400));
    auto recs = index_of(dir);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].nummer, 40);
    EXPECT_EQ(recs[1].nummer, 41);
    EXPECT_EQ(counter_of(dir), 42);
}

// The counter at its largest has no number left to hand out: the run stops with a message and
// exit 1, the index as far as it got, and no number is handed out twice.
TEST(hdrtab, counter_at_its_end_stops_the_run) {
    temp_dir dir;
    test_support::write_text(dir / "mails.msg",
                             "ABS: a\r\nLEN: 0\r\n\r\nABS: b\r\nLEN: 0\r\n\r\nABS: c\r\nLEN: 0\r\n\r\n");
    write_info(dir, 2147483646);
    auto r = run_hdrtab(dir.str());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Zähler in info.dat ist am Ende"), std::string::npos) << r.out;
    auto recs = index_of(dir);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].nummer, 2147483646);
    EXPECT_EQ(counter_of(dir), 2147483647);
}

// Files that cannot be a message base end the run with a message and exit 1, at once: the same
// file under two names (hdrtab would wait for itself), a device, pipes.
TEST(hdrtab, odd_data_files_are_refused) {
    const std::string msg = "ABS: a\r\nLEN: 0\r\n\r\n";
    const std::vector<std::uint8_t> old_index(185, 0x33);
    struct case_t {
        const char* what;
        std::function<void(const temp_dir&)> make;
        const char* says;
    } cases[] = {
        {"info.dat is mails.msg",
         [](const temp_dir& d) {
             std::filesystem::remove(d / "info.dat");
             std::filesystem::create_symlink(d / "mails.msg", d / "info.dat");
         },
         "info.dat und mails.msg sind dieselbe Datei"},
        {"mails.idx is mails.msg",
         [](const temp_dir& d) {
             std::filesystem::remove(d / "mails.idx");
             std::filesystem::create_symlink(d / "mails.msg", d / "mails.idx");
         },
         "mails.idx und mails.msg sind dieselbe Datei"},
        {"info.dat is a device",
         [](const temp_dir& d) {
             std::filesystem::remove(d / "info.dat");
             std::filesystem::create_symlink("/dev/zero", d / "info.dat");
         },
         "info.dat ist keine gewöhnliche Datei"},
        {"info.dat is a pipe",
         [](const temp_dir& d) {
             std::filesystem::remove(d / "info.dat");
             ::mkfifo((d / "info.dat").c_str(), 0644);
         },
         "info.dat ist keine gewöhnliche Datei"},
        {"mails.msg is a pipe",
         [](const temp_dir& d) {
             std::filesystem::remove(d / "mails.msg");
             ::mkfifo((d / "mails.msg").c_str(), 0644);
         },
         "mails.msg ist keine gewöhnliche Datei"},
    };
    for (const case_t& c : cases) {
        temp_dir dir;
        test_support::write_text(dir / "mails.msg", msg);
        test_support::write_bytes(dir / "mails.idx", old_index);
        write_info(dir, 5);
        c.make(dir);
        auto r = run_hdrtab_bounded(dir.str());
        EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.what << "\n" << r.out;
        if (std::filesystem::is_regular_file(dir / "mails.msg")) {
            EXPECT_EQ(test_support::read_text(dir / "mails.msg"), msg) << c.what;
        }
        if (!std::filesystem::is_symlink(dir / "mails.idx")) {
            EXPECT_EQ(read_bytes(dir / "mails.idx"), old_index) << c.what;
        }
    }
}

// A base path whose file names no longer fit into a name is refused with a message that says
// so; one that just fits is indexed.
TEST(hdrtab, path_too_long_for_the_names_is_said_so) {
    temp_dir root;
    // Directories nested until the path has the length wanted.
    auto base_of_length = [&](std::size_t length) {
        std::filesystem::path p = root.path() / "b";
        while (p.string().size() + 101 < length) p /= std::string(100, 'd');
        p /= std::string(length - p.string().size() - 1, 'e');
        std::filesystem::create_directories(p);
        test_support::write_text(p / "mails.msg", "ABS: a\r\nLEN: 0\r\n\r\n");
        formats::info_typ info{};
        info.counter = 1;
        std::vector<std::uint8_t> bytes(formats::bytes_of(info), formats::bytes_of(info) + sizeof info);
        test_support::write_bytes(p / "info.dat", bytes);
        return p.string();
    };
    std::string too_long = base_of_length(246);
    ASSERT_EQ(too_long.size(), 246u);
    auto r = run_hdrtab(too_long);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("Pfad ist zu lang"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(too_long + "/mails.idx"));
    std::filesystem::remove_all(root.path() / "b");
    std::string fits = base_of_length(244);  // with "\" and "mails.msg": 254 characters
    r = run_hdrtab(fits);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(read_bytes(fits + "/mails.idx").size(), 185u);
}

// A program of its own holding info.dat's sharing bytes with an exclusive lock keeps hdrtab
// waiting, as an open would.
TEST(hdrtab, waits_while_another_program_locks_the_sharing_bytes) {
    temp_dir dir;
    test_support::write_text(dir / "mails.msg", "ABS: a\r\nLEN: 0\r\n\r\n");
    write_info(dir, 40);
    holder other((dir / "info.dat").string(), 0, "wrlock");
    ASSERT_EQ(other.result(), 0);
    auto run = std::async(std::launch::async, [&] { return run_hdrtab_bounded(dir.str()); });
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(800)), std::future_status::timeout) << "did not wait";
    EXPECT_EQ(counter_of(dir), 40);
    other.release();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = run.get();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(counter_of(dir), 41);
}

// A mailbox line that counts its calls in info.dat while hdrtab indexes loses none of them, and
// every byte but the counter is what that line wrote last.
TEST(hdrtab, another_lines_changes_to_info_dat_are_kept) {
    temp_dir dir;
    const int messages = 20000, calls = 1000;
    std::string msg;
    for (int i = 0; i < messages; ++i) msg += "ABS: a\r\nLEN: 0\r\n\r\n";
    test_support::write_text(dir / "mails.msg", msg);
    write_info(dir, 100);
    const std::string info_path = (dir / "info.dat").string();
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t line = ::fork();
    if (line == 0) {
        char c;
        if (::read(go[0], &c, 1) != 1) ::_exit(2);
        my_dos::start_up(my_dos::version::hdrtab);
        for (int i = 0; i < calls; ++i) {
            my_dos::file_typ f;
            my_dos::_assign(f, info_path, my_dos::m_both);
            my_dos::_reset(f);
            if (my_dos::io != 0) ::_exit(3);
            formats::info_typ info{};
            my_dos::_blockread(f, &info, sizeof info);
            info.anrufe = info.anrufe + 1;
            info.lastcaller = "Anrufer " + std::to_string(i);
            info.chat = static_cast<std::uint8_t>(i % 2);
            info.nummer = "Zeile 7";
            my_dos::_seek(f, 0);
            my_dos::_blockwrite(f, &info, sizeof info);
            my_dos::_close(f);
            ::usleep(200);
        }
        ::_exit(0);
    }
    auto run = std::async(std::launch::async, [&] { return run_hdrtab_bounded(dir.str()); });
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    auto r = run.get();
    int st = 0;
    ::waitpid(line, &st, 0);
    ::close(go[0]);
    ::close(go[1]);
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    auto bytes = read_bytes(dir / "info.dat");
    ASSERT_EQ(bytes.size(), sizeof(formats::info_typ));
    formats::info_typ got{};
    std::memcpy(&got, bytes.data(), sizeof got);
    EXPECT_EQ(got.anrufe, 1234 + calls);
    EXPECT_EQ(got.counter, 100 + messages);
    // Every other byte as the line wrote it last.
    formats::info_typ want{};
    std::memcpy(&want, bytes.data(), sizeof want);
    want.anrufe = 1234 + calls;
    want.lastcaller = "Anrufer " + std::to_string(calls - 1);
    want.chat = static_cast<std::uint8_t>((calls - 1) % 2);
    want.nummer = "Zeile 7";
    want.counter = 100 + messages;
    auto w = formats::bytes_of(want);
    for (std::size_t i = 0; i < sizeof want; ++i) EXPECT_EQ(bytes[i], w[i]) << "byte " << i;
    EXPECT_EQ(got.lastcaller.str(), "Anrufer " + std::to_string(calls - 1));
    EXPECT_EQ(got.nummer.str(), "Zeile 7");
}

// The names in the base's directory other than its three files: scratch files left behind.
std::vector<std::string> strays_in(const temp_dir& dir) {
    std::vector<std::string> strays;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        const std::string n = e.path().filename().string();
        if (n != "mails.msg" && n != "mails.idx" && n != "info.dat") strays.push_back(n);
    }
    return strays;
}

// An index the run must not touch unless it puts a complete new one in its place.
const std::vector<std::uint8_t> old_whole_index(5 * sizeof(mail_header), 0x5A);

// A full disk (here a file-size limit) is said, ends with exit 1 and leaves the old index as it
// was, with its permissions, and no scratch file.
TEST(hdrtab, a_full_disk_is_reported_and_leaves_the_old_index) {
    // The disk fills while the index is written, or already at the first write of info.dat.
    struct {
        std::uint64_t limit;
        const char* says;
    } cases[] = {
        {100000, "Fehler beim Schreiben der Index-Datei ! (Error: 39)"},
        {100,
         "Fehler beim \xc3\x96"
         "ffnen der Info-Datei ! (Error: 39)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        temp_dir dir;
        std::string msg;
        for (int i = 0; i < 2000; ++i) msg += "ABS: a\r\nLEN: 0\r\n\r\n";
        test_support::write_text(dir / "mails.msg", msg);
        write_info(dir, 1);
        test_support::write_bytes(dir / "mails.idx", old_whole_index);
        ::chmod((dir / "mails.idx").c_str(), 0640);
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        small.rlim_cur = c.limit;
        auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        auto r = run_hdrtab(dir.str());
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, old_handler);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(read_bytes(dir / "mails.idx"), old_whole_index);
        EXPECT_EQ(strays_in(dir), std::vector<std::string>{});
        // Room again: the new index takes the old one's place with its permissions.
        r = run_hdrtab(dir.str());
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(index_of(dir).size(), 2000u);
        struct stat st {};
        ASSERT_EQ(::stat((dir / "mails.idx").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

// A run killed while it writes the index leaves the old one byte for byte; the next run clears
// the killed run's scratch file and puts the complete index in place.
TEST(hdrtab, a_killed_run_leaves_the_old_index) {
    temp_dir dir;
    const int messages = 200000;
    std::string msg;
    for (int i = 0; i < messages; ++i) msg += "ABS: a\r\nLEN: 0\r\n\r\n";
    test_support::write_text(dir / "mails.msg", msg);
    write_info(dir, 1);
    test_support::write_bytes(dir / "mails.idx", old_whole_index);
    test_support::child run("hdrtab", {dir.str()}, clock_env);
    run.close_input();
    ASSERT_TRUE(run.started());
    // Killed once records are being written: to a file beside the index, or into the index. Its
    // screen is taken meanwhile, so that a full pipe does not hold the run before it writes.
    bool writing = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!writing && std::chrono::steady_clock::now() < give_up) {
        for (const auto& name : strays_in(dir))
            if (std::filesystem::file_size(dir / name) > 0) writing = true;
        if (read_bytes(dir / "mails.idx") != old_whole_index) writing = true;
        if (!writing) run.read_until([](const std::string&) { return false; }, std::chrono::milliseconds(1));
    }
    run.kill(SIGKILL);
    const int code = run.finish();
    ASSERT_TRUE(writing) << "the run never wrote";
    ASSERT_EQ(code, 128 + SIGKILL) << "the run ended before it was killed";
    EXPECT_EQ(read_bytes(dir / "mails.idx"), old_whole_index);
    auto r = run_hdrtab(dir.str());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(index_of(dir).size(), static_cast<std::size_t>(messages));
    EXPECT_EQ(strays_in(dir), std::vector<std::string>{});
}

// A mailbox line that holds the index keeps the run waiting; when it lets go, the new index
// takes the old one's place.
TEST(hdrtab, waits_while_another_line_holds_the_index) {
    for (unsigned mode : {0x42u, 0x20u, 0x12u}) {
        temp_dir dir;
        test_support::write_text(dir / "mails.msg", "ABS: a\r\nLEN: 0\r\n\r\n");
        write_info(dir, 40);
        test_support::write_bytes(dir / "mails.idx", old_whole_index);
        holder line((dir / "mails.idx").string(), mode);
        ASSERT_EQ(line.result(), 0);
        auto run = std::async(std::launch::async, [&] { return run_hdrtab_bounded(dir.str()); });
        EXPECT_EQ(run.wait_for(std::chrono::milliseconds(800)), std::future_status::timeout) << "did not wait";
        EXPECT_EQ(read_bytes(dir / "mails.idx"), old_whole_index);
        line.release();
        ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto r = run.get();
        EXPECT_EQ(r.exit_code, 0) << r.out;
        auto recs = index_of(dir);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].nummer, 40);
    }
}

// --help and --version answer and do nothing else: no index, no directory "--help".
TEST(hdrtab, help_and_version_do_no_work) {
    for (const char* program : {"hdrtab", test_support::kernel_program}) {
        for (const char* option : {"--help", "--version"}) {
            temp_dir dir;
            auto r = run_program(program, {option}, {}, {}, dir.path());
            EXPECT_EQ(r.exit_code, 0) << program << " " << option << "\n" << r.out << r.err;
            if (std::string(option) == "--help") {
                EXPECT_EQ(r.out.rfind("Aufruf: ", 0), 0u) << program << "\n" << r.out;
            } else {
                EXPECT_NE(r.out.find(program), std::string::npos) << r.out;
            }
            EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << program << " " << option;
        }
    }
}

// On a FUSE or network file system (here one that the preloaded library makes the files' file
// system report) the run says once where the settings for several stations are written down,
// unless the sysop has said the mount was checked; on a local disk it says nothing.
TEST(hdrtab, data_on_a_network_mount_is_noted_once_unless_checked) {
    struct note_case {
        bool network;
        const char* checked;  // ORBIT_MOUNT_CHECKED, or nullptr
        std::size_t notes;
    } cases[] = {{false, nullptr, 0}, {true, nullptr, 1}, {true, "1", 0}, {true, "0", 1}};
    for (const note_case& c : cases) {
        temp_dir dir;
        test_support::write_text(dir / "mails.msg", "ABS: a\r\nLEN: 0\r\n\r\nABS: b\r\nLEN: 0\r\n\r\n");
        write_info(dir, 7);
        auto env = clock_env;
        if (c.network) {
            env["LD_PRELOAD"] = FS_LACKS;
            env["ORBIT_TEST_LACKS"] = "localdisk";
            test_support::allow_preload(env);
        }
        if (c.checked) env["ORBIT_MOUNT_CHECKED"] = c.checked;
        auto r = run_program("hdrtab", {dir.str()}, {}, env);
        const std::string what = std::string(c.network ? "network" : "local") +
                                 " checked=" + (c.checked ? c.checked : "unset");
        EXPECT_EQ(r.exit_code, 0) << what << r.err;
        std::size_t notes = 0;
        for (std::size_t p = r.err.find("orbit-stations(5)"); p != std::string::npos;
             p = r.err.find("orbit-stations(5)", p + 1))
            ++notes;
        EXPECT_EQ(notes, c.notes) << what << r.err;
        if (c.notes) {
            EXPECT_NE(r.err.find("ORBIT_MOUNT_CHECKED=1"), std::string::npos) << r.err;
        }
        EXPECT_EQ(counter_of(dir), 9) << what;
    }
}

// The progress lines go out at most every 100 ms; when info.dat is held by another line, the
// lines up to the message that waits for it are on the screen while it waits.
TEST(hdrtab, a_wait_for_info_dat_shows_the_progress_so_far) {
    temp_dir dir;
    const int messages = 300000;
    write_empty_messages(dir, messages);
    write_info(dir, 0);
    test_support::child run("hdrtab", {dir.str()}, clock_env);
    run.close_input();
    ASSERT_TRUE(run.read_until("Bearbeite Nr.: ", std::chrono::seconds(20))) << run.output();
    // Another line takes info.dat between two messages (waiting for its turn) and holds it.
    holder line((dir / "info.dat").string(), 0x12, "layer");
    ASSERT_EQ(line.result(), 0);
    const std::int32_t waiting = counter_of(dir) + 1;  // the message whose number is not handed out
    ASSERT_LT(waiting, messages) << "the run ended before the other line came";
    EXPECT_TRUE(run.read_until("Bearbeite Nr.: " + std::to_string(waiting) + "\n", std::chrono::seconds(10)))
        << "the last lines before the wait are not shown; the output ends with "
        << run.output().substr(run.output().size() > 40 ? run.output().size() - 40 : 0);
    EXPECT_EQ(run.output().find("Bearbeite Nr.: " + std::to_string(waiting + 1) + "\n"), std::string::npos);
    line.release();
    EXPECT_EQ(run.finish(), 0);
    EXPECT_EQ(counter_of(dir), messages);
}

// info.dat stays open for the run but stands for its name: a file that another line puts in its
// place between two messages (renamed over it) hands out the further numbers, and one that is
// removed ends the run as a missing info.dat does, with the old index kept.
TEST(hdrtab, info_dat_put_in_place_or_removed_during_the_run_is_seen) {
    for (const bool replaced : {true, false}) {
        const std::string what = replaced ? "replaced" : "removed";
        temp_dir dir;
        const int messages = 300000;
        write_empty_messages(dir, messages);
        write_info(dir, 0);
        test_support::write_bytes(dir / "mails.idx", old_whole_index);
        test_support::child run("hdrtab", {dir.str()}, clock_env);
        run.close_input();
        ASSERT_TRUE(run.read_until("Bearbeite Nr.: ", std::chrono::seconds(20))) << what << run.output();
        holder line((dir / "info.dat").string(), 0x12, "layer");
        ASSERT_EQ(line.result(), 0) << what;
        const std::int32_t handed_out = counter_of(dir);
        ASSERT_LT(handed_out, messages) << what << ": the run ended before the other line came";
        if (replaced) {
            temp_dir other;
            write_info(other, 1000000);
            std::filesystem::copy_file(other / "info.dat", dir / "info.new");
            std::filesystem::rename(dir / "info.new", dir / "info.dat");
        } else {
            std::filesystem::remove(dir / "info.dat");
        }
        line.release();
        const int code = run.finish();
        if (replaced) {
            EXPECT_EQ(code, 0) << run.output();
            const auto recs = index_of(dir);
            ASSERT_EQ(recs.size(), static_cast<std::size_t>(messages));
            for (std::int32_t i = 0; i < messages; ++i) {
                const std::int32_t want = i < handed_out ? i : 1000000 + (i - handed_out);
                if (recs[i].nummer != want) {
                    ADD_FAILURE() << "record " << i << " has number " << recs[i].nummer << ", not " << want;
                    break;
                }
            }
            EXPECT_EQ(counter_of(dir), 1000000 + messages - handed_out);
        } else {
            EXPECT_EQ(code, 1) << run.output();
            EXPECT_NE(run.output().find("Fehler beim \xc3\x96"
                                        "ffnen der Info-Datei ! (Error: 2)"),
                      std::string::npos)
                << run.output().substr(run.output().size() > 200 ? run.output().size() - 200 : 0);
            EXPECT_EQ(read_bytes(dir / "mails.idx"), old_whole_index);
        }
    }
}

// The index is replaced the one way every writer replaces a file, and that works where the file
// system has no files without a name, no rename that refuses a target and no hard links (network
// and FUSE mounts): the new index with the old one's permissions, nothing left beside it.
TEST(hdrtab, the_index_is_replaced_where_the_file_system_lacks_features) {
    for (const char* lacking : {"tmpfile", "tmpfile,noreplace,link"}) {
        temp_dir dir;
        test_support::write_text(dir / "mails.msg", "ABS: a\r\nLEN: 0\r\n\r\nABS: b\r\nLEN: 0\r\n\r\n");
        write_info(dir, 7);
        test_support::write_bytes(dir / "mails.idx", old_whole_index);
        ASSERT_EQ(::chmod((dir / "mails.idx").c_str(), 0640), 0);
        auto env = clock_env;
        env["LD_PRELOAD"] = FS_LACKS;
        env["ORBIT_TEST_LACKS"] = lacking;
        env["ORBIT_MOUNT_CHECKED"] = "1";
        test_support::allow_preload(env);
        auto r = run_program("hdrtab", {dir.str()}, {}, env);
        EXPECT_EQ(r.exit_code, 0) << lacking << r.out << r.err;
        const auto recs = index_of(dir);
        ASSERT_EQ(recs.size(), 2u) << lacking;
        EXPECT_EQ(recs[0].nummer, 7);
        EXPECT_EQ(recs[1].nummer, 8);
        EXPECT_EQ(counter_of(dir), 9);
        struct stat st {};
        ASSERT_EQ(::stat((dir / "mails.idx").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << lacking;
        EXPECT_EQ(strays_in(dir), std::vector<std::string>{}) << lacking;
    }
}

// The counter keeps info.dat open for the run, but every other opener finds it held only while a
// number is taken (whatever mode it asks for) and free in between; a line that holds it between
// two numbers keeps the next one waiting until it lets go.
TEST(hdrtab, info_dat_is_held_only_while_a_number_is_taken) {
    temp_dir dir;
    write_info(dir, 5);
    const std::string path = (dir / "info.dat").string();
    my_dos::start_up(my_dos::version::hdrtab);
    my_dos::m_path = dir.str() + "/";
    const unsigned modes[] = {0x00, 0x02, 0x12, 0x20, 0x40, 0x42};
    msgbase::info_counter numbers;
    // The first number opens the file by its name, the second takes it again.
    for (int number = 0; number < 2; ++number) {
        std::vector<int> while_taken;
        numbers.change([&](formats::info_typ& info) {
            for (unsigned mode : modes) {
                holder other(path, mode);
                while_taken.push_back(other.result());
            }
            info.counter = info.counter + 1;
            return true;
        });
        ASSERT_EQ(my_dos::io, 0);
        ASSERT_EQ(while_taken.size(), std::size(modes));
        for (std::size_t i = 0; i < std::size(modes); ++i) {
            EXPECT_EQ(while_taken[i], 5) << "number " << number << ", mode " << std::hex << modes[i];
            holder other(path, modes[i]);
            EXPECT_EQ(other.result(), 0) << "between numbers, mode " << std::hex << modes[i];
        }
    }
    EXPECT_EQ(counter_of(dir), 7);
    holder line(path, 0x12);
    ASSERT_EQ(line.result(), 0);
    auto next = std::async(std::launch::async, [&] {
        numbers.change([](formats::info_typ& info) {
            info.counter = info.counter + 1;
            return true;
        });
        return my_dos::io;
    });
    EXPECT_EQ(next.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "did not wait";
    line.release();
    EXPECT_EQ(next.get(), 0);
    EXPECT_EQ(counter_of(dir), 8);
}

}  // namespace
