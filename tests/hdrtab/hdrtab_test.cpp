// The indexer run as a program on real message bases: records byte for byte, numbers, errors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "formats/info.hpp"
#include "formats/mail_header.hpp"
#include "tests/dos/holder.hpp"
#include "tests/support/test_support.hpp"

namespace {

using formats::mail_header;
using testing_support::read_bytes;
using testing_support::run_program;
using testing_support::temp_dir;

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
    testing_support::write_bytes(dir / "info.dat", bytes);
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

testing_support::run_result run_hdrtab(const std::string& arg) {
    return run_program("hdrtab", {arg}, {}, clock_env);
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
    for (std::size_t i = 0; i < sizeof(mail_header); ++i)
        EXPECT_EQ(g[i], w[i]) << what << ": byte " << i;
}

TEST(Hdrtab, IndexesEveryMessageByteForByte) {
    temp_dir dir;
    std::string msg =
        "ABS: Hans Meier\r\nEMP: /\r\nBET:    Hallo   Welt\r\nEDA: 199604011230xyz\r\nLEN: 17\r\nX-Egal: 1\r\n\r\n"
        "0123456789abcdefg"
        "ABS:Ohne Blank\r\nEMP: /nicht privat\r\nTYP: 1\r\nFILE: PROGRAMM_MIT_LANGEM.ZIP\r\nLEN: 3\r\n\r\nbin";
    testing_support::write_text(dir / "mails.msg", msg);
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
TEST(Hdrtab, EdgeCasesOfHeaders) {
    struct case_t {
        const char* what;
        std::string msg;
        std::int32_t counter;
        std::vector<std::pair<std::int32_t, std::int32_t>> positions;  // head_pos, data_pos
        std::vector<std::string> names;
        int progress_lines;
    } cases[] = {
        {"counter 999 names 999.0", "EMP: a\r\nLEN: 0\r\n\r\n", 999, {{0, 18}}, {"999.0"}, 1},
        {"empty first line skipped", "\r\nABS: x\r\nLEN: 2\r\n\r\nzz", 1, {{0, 20}}, {"1.1"}, 1},
        {"second empty line does not end", "ABS: x\r\n\r\nLEN: 1\r\n\r\nq", 5, {{0, 20}}, {"5.5"}, 1},
        {"two stray bytes", "ABS: x\r\nLEN: 1\r\n\r\nq\r\n", 1, {{0, 18}}, {"1.1"}, 2},
        {"length beyond the end", "ABS: x\r\nLEN: 999\r\n\r\nq", 1, {{0, 20}}, {"1.1"}, 2},
        {"negative length counts 0", "ABS: x\r\nLEN: -30\r\n\r\nABS: y\r\nLEN: 0\r\n\r\n", 1, {{0, 20}, {20, 38}}, {"1.1", "2.2"}, 2},
        {"missing length reads the body as header", "ABS: x\r\nEMP: y\r\n\r\nBODY\r\nLEN: 1\r\n\r\nz", 1, {{0, 18}, {18, 34}}, {"1.1", "2.2"}, 2},
        {"empty TYP stays text", "TYP:\r\nFILE: A.ZIP\r\nLEN: 0\r\n\r\n", 7, {{0, 29}}, {"7.7"}, 1},
        {"header to the end of the file", "ABS: x\r\nEMP: y", 1, {{0, 14}}, {"1.1"}, 1},
    };
    for (auto& c : cases) {
        temp_dir dir;
        testing_support::write_text(dir / "mails.msg", c.msg);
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
        std::size_t shown = 0;
        for (std::size_t p = r.out.find("Bearbeite Nr.: "); p != std::string::npos; p = r.out.find("Bearbeite Nr.: ", p + 1)) ++shown;
        EXPECT_EQ(shown, static_cast<std::size_t>(c.progress_lines)) << c.what;
        EXPECT_EQ(counter_of(dir), c.counter + static_cast<std::int32_t>(recs.size())) << c.what;
    }
}

TEST(Hdrtab, SecondRunDiffersOnlyInNumbersAndScanTime) {
    temp_dir dir;
    testing_support::write_text(dir / "mails.msg", "ABS: a\r\nLEN: 1\r\n\r\nxABS: b\r\nLEN: 0\r\n\r\n");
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

TEST(Hdrtab, EmptyBaseAndArgumentForms) {
    temp_dir dir;
    testing_support::write_text(dir / "mails.msg", "");
    write_info(dir, 1);
    auto r = run_hdrtab(dir.str() + "/");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Messagebase-Index Creat Utility\nBearbeite Nachrichten...\n");
    EXPECT_TRUE(read_bytes(dir / "mails.idx").empty());
    // A drive letter ending in a colon is used as it stands.
    testing_support::write_text(dir / "MAILS.MSG", "LEN: 0\r\nA: b\r\n\r\n");
    std::filesystem::remove(dir / "mails.msg");
    r = run_program("hdrtab", {"m:"}, {}, {{"ORBIT_DRIVE_M", dir.str()}, {"ORBIT_CLOCK", "1996-04-01 12:30:05"}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(index_of(dir).size(), 1u);
}

TEST(Hdrtab, FailuresKeepTheOldIndexAndEndWithOne) {
    const std::vector<std::uint8_t> old_index(185, 0x33);
    {
        temp_dir dir;
        testing_support::write_bytes(dir / "mails.idx", old_index);
        write_info(dir, 1);
        auto r = run_hdrtab(dir.str());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.out.find("Fehler beim \xc3\x96" "ffnen der Daten-Datei ! (Error: 2)"), std::string::npos) << r.out;
        EXPECT_EQ(read_bytes(dir / "mails.idx"), old_index);
    }
    {
        temp_dir dir;
        testing_support::write_bytes(dir / "mails.idx", old_index);
        testing_support::write_text(dir / "mails.msg", "LEN: 0\r\nA: b\r\n\r\n");
        auto r = run_hdrtab(dir.str());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.out.find("Fehler beim \xc3\x96" "ffnen der Info-Datei ! (Error: 2)"), std::string::npos) << r.out;
        EXPECT_EQ(read_bytes(dir / "mails.idx"), old_index);
    }
    {
        temp_dir dir;
        testing_support::write_text(dir / "mails.msg", "LEN: 0\r\nA: b\r\n\r\n");
        write_info(dir, 1);
        testing_support::write_bytes(dir / "mails.idx", old_index);
        ::chmod((dir / "mails.idx").c_str(), 0444);
        auto r = run_hdrtab(dir.str());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.out.find("Fehler beim \xc3\x96" "ffnen der Index-Datei ! (Error: 5)"), std::string::npos) << r.out;
        EXPECT_EQ(counter_of(dir), 1);
    }
    auto usage = run_program("hdrtab", {});
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_EQ(usage.out, "Messagebase-Index Creat Utility\nAufruf: hdrtab.exe Pfad\n");
}

TEST(Hdrtab, WaitsWhileAnotherLineHoldsInfoDat) {
    temp_dir dir;
    testing_support::write_text(dir / "mails.msg", "ABS: a\r\nLEN: 0\r\n\r\nABS: b\r\nLEN: 0\r\n\r\n");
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

}  // namespace
