// The shared file layer: registry, waits, line reader, numbers, day counts and info.dat.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "tests/dos/holder.hpp"
#include "tests/support/test_support.hpp"
#include "platform/dos/dos.hpp"
#include "units/my_dos/my_dos.hpp"

namespace {

using namespace my_dos;
using test_support::temp_dir;

TEST(my_dos, registry_follows_opens_and_closes) {
    reset();
    start_up(version::hdrtab);
    temp_dir dir;
    file_typ a, b;
    _assign(a, dir.str() + "\\a.dat", m_both);
    _rewrite(a);
    ASSERT_EQ(io, 0);
    _assign(b, dir.str() + "\\b.dat", m_both);
    _rewrite(b);
    ASSERT_EQ(io, 0);
    std::uint8_t before = offene;
    EXPECT_EQ(offene_handles[offene], static_cast<std::uint16_t>(b.handle));
    EXPECT_TRUE(close_handles[offene]);
    std::int16_t ha = a.handle;
    _close(a);
    EXPECT_EQ(io, 0);
    EXPECT_EQ(a.handle, 0);
    EXPECT_EQ(offene, before - 1);
    for (int i = 1; i <= max_offen; ++i) EXPECT_NE(offene_handles[i], static_cast<std::uint16_t>(ha));
    _close(b);
}

// A reset gives the unit back as at program start: registry empty, modes of the first version,
// no status, no directory, a cleared info record.
TEST(my_dos, reset_gives_the_unit_back_as_at_program_start) {
    reset();
    start_up(version::splitchat);
    temp_dir dir;
    file_typ a;
    _assign(a, dir.str() + "\\a.dat", m_both);
    _rewrite(a);
    ASSERT_EQ(io, 0);
    m_path = dir.str() + "\\";
    info.counter = 42;
    m_share = 0x40;
    io = 5;
    EXPECT_GT(offene, 0);
    dos::close(static_cast<dos::handle>(a.handle));  // the descriptor only; the registry keeps the slot
    reset();
    EXPECT_EQ(active, version::hdrtab);
    EXPECT_EQ(io, 0);
    EXPECT_EQ(offene, 0);
    for (int i = 0; i <= max_offen; ++i) {
        EXPECT_EQ(offene_handles[i], 0) << i;
        EXPECT_FALSE(close_handles[i]) << i;
    }
    EXPECT_EQ(m_share, 0x42);
    EXPECT_EQ(m_r, 0x10);
    EXPECT_TRUE(m_path.empty());
    EXPECT_EQ(info.counter.get(), 0);
}

TEST(my_dos, missing_files_and_unclearable_errors_end_the_call) {
    reset();
    start_up(version::hdrtab);
    temp_dir dir;
    file_typ f;
    f.handle = 77;
    _assign(f, dir.str() + "\\none.dat", m_both);
    _reset(f);
    EXPECT_EQ(io, 2);
    EXPECT_EQ(f.handle, 77);
    _assign(f, dir.str() + "\\nodir\\none.dat", m_both);
    _reset(f);
    EXPECT_EQ(io, 3);
    // A read-only file opened for writing cannot clear by waiting.
    std::string ro = dir.str() + "/ro.dat";
    test_support::write_text(ro, "x");
    ::chmod(ro.c_str(), 0444);
    _assign(f, ro, m_both);
    _reset(f);
    EXPECT_EQ(io, 5);
    _rewrite(f);
    EXPECT_EQ(io, 5);
    // A read on a record whose open failed answers at once.
    file_typ never;
    char c;
    EXPECT_EQ(_blockread(never, &c, 1), 0);
    EXPECT_EQ(io, 6);
    EXPECT_EQ(_blockwrite(never, &c, 1), 0);
    EXPECT_EQ(io, 6);
}

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(my_dos, held_file_is_waited_for_without_burning_a_core) {
    reset();
    start_up(version::hdrtab);
    temp_dir dir;
    std::string p = dir.str() + "/mails.msg";
    test_support::write_text(p, "abc");
    auto other = std::make_unique<holder>(p, 0x12);
    ASSERT_EQ(other->result(), 0);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        other->release();
    });
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    file_typ f;
    _assign(f, p, m_both);
    _reset(f);
    auto waited = std::chrono::steady_clock::now() - t0;
    double cpu = cpu_seconds() - cpu0;
    releaser.join();
    EXPECT_EQ(io, 0);
    EXPECT_GE(waited, std::chrono::milliseconds(700));  // it did wait for the holder
    EXPECT_LT(cpu, 0.3);                                // a busy loop would use the whole wait
    _close(f);
}

// Another process's _reset and _rewrite wait inside the layer while this one holds the file:
// well after they started they still wait and the file is as it was; once it is closed they go
// on at once (_reset then writes its byte, _rewrite has cut the file).
TEST(my_dos, second_process_waits_until_the_first_closes) {
    struct {
        const char* how;
        const char* after;
    } cases[] = {{"layer", "Wrecious"}, {"rewrite", ""}};
    for (const auto& c : cases) {
        temp_dir dir;
        std::string p = dir.str() + "/info.dat";
        test_support::write_text(p, "precious");
        reset();
        start_up(version::hdrtab);
        file_typ f;
        _assign(f, p, m_both);
        _reset(f);
        ASSERT_EQ(io, 0);
        holder waiter(p, 0x12, c.how);
        EXPECT_FALSE(waiter.answers_within(800)) << c.how << ": did not wait";
        EXPECT_EQ(test_support::read_text(p), "precious") << c.how;
        _close(f);
        EXPECT_TRUE(waiter.answers_within(5000)) << c.how << ": still waiting after the close";
        EXPECT_EQ(waiter.result(), 0) << c.how;
        EXPECT_EQ(test_support::read_text(p), c.after) << c.how;
    }
}

// A path longer than a name can hold would be cut to another file's name: it is refused.
TEST(my_dos, a_path_too_long_for_the_name_is_refused_not_cut) {
    reset();
    start_up(version::hdrtab);
    temp_dir dir;
    std::string base = dir.str() + "/";
    std::string longer = base + std::string(256 - base.size(), 'a');  // 256 characters
    std::string cut = longer.substr(0, 254);
    test_support::write_text(cut, "another file");
    ASSERT_EQ(longer.size(), 256u);
    file_typ f;
    f.handle = 77;
    _assign(f, longer, m_both);
    _reset(f);
    EXPECT_EQ(io, dos::path_not_found);
    EXPECT_EQ(f.handle, 77);
    _rewrite(f);
    EXPECT_EQ(io, dos::path_not_found);
    EXPECT_EQ(test_support::read_text(cut), "another file");
}

std::vector<std::string> lines_of(const std::string& content, std::size_t capacity,
                                  std::vector<std::int32_t>* pos = nullptr, bool buffered = false) {
    temp_dir dir;
    std::string p = dir.str() + "/t.txt";
    test_support::write_text(p, content);
    file_typ f;
    f.buffered = buffered;
    _assign(f, p, m_both);
    _reset(f);
    std::vector<std::string> out;
    while (!_eof(f)) {
        std::string s;
        _readln(f, s, capacity);
        out.push_back(s);
        if (pos) pos->push_back(_filepos(f));
    }
    _close(f);
    return out;
}

// The same lines, read a byte at a time or from the read-ahead of a file held deny-all.
TEST(my_dos, readln_returns_the_line_without_its_end) {
    reset();
    start_up(version::hdrtab);
    using v = std::vector<std::string>;
    for (bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "read-ahead" : "byte by byte");
        EXPECT_EQ(lines_of("sechs!\r\n\r\nletzte", 255, nullptr, buffered), (v{"sechs!", "", "letzte"}));
        EXPECT_EQ(lines_of("nur LF\nzwei\r\n", 255, nullptr, buffered), (v{"nur LF", "zwei"}));
        std::string long_line(300, 'x');
        std::vector<std::int32_t> pos;
        EXPECT_EQ(lines_of(long_line + "\r\nnext\r\n", 255, &pos, buffered), (v{std::string(255, 'x'), "next"}));
        EXPECT_EQ(pos[0], 302);
        EXPECT_EQ(lines_of(std::string(254, 'y') + "\r\n", 255, nullptr, buffered), (v{std::string(254, 'y')}));
        EXPECT_EQ(lines_of("mid\rline\r\n", 255, nullptr, buffered), (v{"mid\rline"}));
        // A CR kept as the 255th character is taken for the line's end as before.
        EXPECT_EQ(lines_of(std::string(254, 'c') + "\r\n", 255, nullptr, buffered), (v{std::string(254, 'c')}));
        EXPECT_EQ(lines_of(std::string(255, 'c') + "\r\n", 255, nullptr, buffered), (v{std::string(255, 'c')}));
    }
}

// A line of a megabyte keeps what the string holds and is consumed whole; lines that cross the
// read-ahead's end (its CR on one side, its LF on the other) read as any other.
TEST(my_dos, readln_keeps_its_bound_across_the_read_ahead) {
    reset();
    start_up(version::hdrtab);
    using v = std::vector<std::string>;
    std::vector<std::int32_t> pos;
    std::string huge(1 << 20, 'z');
    EXPECT_EQ(lines_of(huge + "\r\nnext\r\n", 40, &pos, true), (v{std::string(40, 'z'), "next"}));
    EXPECT_EQ(pos[0], (1 << 20) + 2);
    // The read-ahead holds 65536 bytes: the CR just before, at and just after its end.
    for (std::size_t cr : {65534u, 65535u, 65536u}) {
        std::string c = std::string(cr, 'k') + "\r\nzwei\r\n";
        std::vector<std::int32_t> at, at_plain;
        auto buffered = lines_of(c, 255, &at, true);
        auto plain = lines_of(c, 255, &at_plain, false);
        EXPECT_EQ(buffered, plain) << cr;
        EXPECT_EQ(at, at_plain) << cr;
        EXPECT_EQ(buffered, (v{std::string(255, 'k'), "zwei"})) << cr;
    }
    // A short line whose CR is the read-ahead's last byte and whose LF comes with the next one.
    std::string edge = std::string(65523, 'p') + "\r\n" + "0123456789" + "\r\nletzte\r\n";
    ASSERT_EQ(edge[65535], '\r');
    EXPECT_EQ(lines_of(edge, 255, nullptr, true), (v{std::string(255, 'p'), "0123456789", "letzte"}));
    // Short lines straddling the read-ahead's end.
    std::string many;
    for (int i = 0; i < 20000; ++i) many += "Zeile " + std::to_string(i) + "\r\n";
    std::vector<std::int32_t> at, at_plain;
    EXPECT_EQ(lines_of(many, 255, &at, true), lines_of(many, 255, &at_plain, false));
    EXPECT_EQ(at, at_plain);
}

TEST(my_dos, buffered_read_keeps_exact_positions) {
    reset();
    start_up(version::hdrtab);
    temp_dir dir;
    std::string p = dir.str() + "/b.dat";
    std::string content;
    for (int i = 0; i < 100000; ++i) content += static_cast<char>('a' + i % 26);
    test_support::write_text(p, content);
    file_typ f;
    f.buffered = true;
    _assign(f, p, m_both);
    _reset(f);
    char c = 0;
    ASSERT_EQ(_blockread(f, &c, 1), 1);
    EXPECT_EQ(_filepos(f), 1);
    EXPECT_TRUE(_seek(f, 70000));
    EXPECT_EQ(_filepos(f), 70000);
    ASSERT_EQ(_blockread(f, &c, 1), 1);
    EXPECT_EQ(c, content[70000]);
    EXPECT_EQ(_filesize(f), 100000);
    EXPECT_EQ(_filepos(f), 70001);
    char block[10];
    EXPECT_TRUE(_seek(f, 99995));
    EXPECT_EQ(_blockread(f, block, 10), 5);
    EXPECT_TRUE(_eof(f));
    EXPECT_EQ(_blockread(f, block, 10), 0);
    EXPECT_EQ(io, 0);
    _close(f);
}

TEST(my_dos, filesize_keeps_position_and_empty_file_is_at_eof) {
    reset();
    start_up(version::hdrtab);
    temp_dir dir;
    file_typ f;
    _assign(f, dir.str() + "/e.dat", m_both);
    _rewrite(f);
    EXPECT_TRUE(_eof(f));
    _blockwrite(f, "hello", 5);
    _seek(f, 2);
    EXPECT_EQ(_filesize(f), 5);
    EXPECT_EQ(_filepos(f), 2);
    _close(f);
    // _rewrite cuts an existing file and leaves it open in the record's mode.
    _rewrite(f);
    EXPECT_EQ(io, 0);
    EXPECT_EQ(_filesize(f), 0);
    _close(f);
}

TEST(my_dos, numbers) {
    EXPECT_EQ(int2str(-5), "-5");
    EXPECT_EQ(int2str(0), "0");
    struct {
        const char* text;
        std::int32_t value;
    } cases[] = {
        {" 42", 42},
        {"42 ", 0},
        {"-17", -17},
        {"+8", 8},
        {"$1F", 31},
        {"$ff", 255},
        {"12a", 0},
        {"", 0},
        {"2147483647", 2147483647},
        {"2147483648", 0},
        {"-2147483648", -2147483647 - 1},
        {"$FFFFFFFF", -1},
        {"-", 0},
        {"$", 0},
    };
    for (auto& c : cases) EXPECT_EQ(str2int(c.text), c.value) << c.text;
}

TEST(my_dos, day_numbers_and_seconds) {
    struct {
        int y, m, d;
        std::int64_t n;
    } cases[] = {
        {1995, 1, 1, 1},    {1995, 12, 31, 365}, {1996, 1, 1, 366},  {1996, 3, 1, 426},
        {1996, 2, 29, 426}, {1996, 2, 1, 398},   {2000, 3, 1, 1887},
    };
    for (auto& c : cases) EXPECT_EQ(mail_datum(c.y, c.m, c.d), c.n) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(mail_zeit(23, 59, 59), 86399);
    EXPECT_EQ(mail_zeit(0, 0, 0), 0);
    ::setenv("ORBIT_CLOCK", "1996-03-01 23:59:59", 1);
    EXPECT_EQ(mail_datum(), 426);
    EXPECT_EQ(mail_zeit(), 86399);
    ::unsetenv("ORBIT_CLOCK");
}

TEST(my_dos, info_keeps_every_other_byte) {
    reset();
    start_up(version::hdrtab);
    temp_dir dir;
    m_path = dir.str() + "\\";
    // The older 94-byte form: every byte set, the missing ones read as 0.
    std::vector<std::uint8_t> old(94);
    for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<std::uint8_t>(0xA0 + i);
    test_support::write_bytes(dir / "info.dat", old);
    read_info();
    ASSERT_EQ(io, 0);
    EXPECT_EQ(info.counter, 0);
    info.counter = 0x01020304;
    write_info();
    ASSERT_EQ(io, 0);
    auto now = test_support::read_bytes(dir / "info.dat");
    ASSERT_EQ(now.size(), 139u);
    EXPECT_TRUE(std::equal(old.begin(), old.end(), now.begin()));
    EXPECT_EQ(now[94], 4);
    EXPECT_EQ(now[97], 1);
    for (std::size_t i = 98; i < 139; ++i) EXPECT_EQ(now[i], 0);
    // A longer file keeps what lies behind the record.
    std::vector<std::uint8_t> longer(150, 0x5A);
    test_support::write_bytes(dir / "info.dat", longer);
    read_info();
    info.counter = info.counter + 1;
    write_info();
    auto after = test_support::read_bytes(dir / "info.dat");
    ASSERT_EQ(after.size(), 150u);
    EXPECT_EQ(after[94], 0x5B);
    EXPECT_EQ(after[149], 0x5A);
    EXPECT_EQ(after[0], 0x5A);
}

TEST(my_dos, up_string_and_jump) {
    std::string s = "abc\x84xyz-9";  // CP437 a-umlaut stays
    up_string(s);
    EXPECT_EQ(s, "ABC\x84XYZ-9");
    jmpbuf jb;
    int reached = 0;
    std::int16_t code = set_jump(jb, [&] {
        reached = 1;
        jump(jb, 1);
        reached = 2;
    });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(reached, 1);
    jmpbuf unrecorded;
    jump(unrecorded, 3);  // returns to its caller
    EXPECT_EQ(set_jump(jb, [] {}), 0);
}

}  // namespace
