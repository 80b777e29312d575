// The file layer's less travelled ways: writes to a buffered file (held deny-all, read through
// a read-ahead), a write of no bytes that cuts the file, positions it cannot take, and a file
// closed twice.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.hpp"
#include "units/my_dos/my_dos.hpp"

namespace {

using namespace my_dos;
using test_support::temp_dir;

std::string read_all(file_typ& f, std::uint16_t most = 64) {
    std::string s(most, '\0');
    s.resize(_blockread(f, s.data(), most));
    return s;
}

TEST(my_dos_buffered, writes_land_at_the_callers_position_and_the_read_ahead_never_shows_old_bytes) {
    reset();
    start_up(version::hdrtab);
    temp_dir dir;
    const std::string p = dir.str() + "/mails.msg";
    test_support::write_text(p, "0123456789");
    file_typ f;
    f.buffered = true;
    _assign(f, p, m_both);
    _reset(f);
    ASSERT_EQ(io, 0);
    char four[4];
    ASSERT_EQ(_blockread(f, four, 4), 4);  // the read-ahead now holds the whole file
    EXPECT_EQ(_blockwrite(f, "ab", 2), 2);
    EXPECT_EQ(io, 0);
    EXPECT_EQ(_filepos(f), 6);
    EXPECT_EQ(read_all(f), "6789");
    ASSERT_TRUE(_seek(f, 0));
    EXPECT_EQ(read_all(f), "0123ab6789") << "the read-ahead kept bytes from before the write";
    EXPECT_EQ(test_support::read_text(p), "0123ab6789") << "a buffered write waits for nothing";

    // Past the end the file grows, and its size follows.
    ASSERT_TRUE(_seek(f, 10));
    EXPECT_EQ(_blockwrite(f, "XY", 2), 2);
    EXPECT_EQ(_filesize(f), 12);

    // A write of no bytes sets the end of the file at the position.
    ASSERT_TRUE(_seek(f, 3));
    EXPECT_EQ(_blockwrite(f, "", 0), 0);
    EXPECT_EQ(io, 0);
    EXPECT_EQ(_filesize(f), 3);
    ASSERT_TRUE(_seek(f, 0));
    EXPECT_EQ(read_all(f), "012");
    EXPECT_TRUE(_eof(f));

    // No position before the start.
    EXPECT_FALSE(_seek(f, -1));
    EXPECT_EQ(io, 1);
    EXPECT_EQ(_filepos(f), 3) << "a refused position moved the file";
    _close(f);
    EXPECT_EQ(io, 0);
    EXPECT_EQ(test_support::read_text(p), "012");
}

TEST(my_dos_buffered, a_file_closed_twice_answers_invalid_handle_and_leaves_the_others_open) {
    reset();
    start_up(version::hdrtab);
    temp_dir dir;
    const std::string a = dir.str() + "/a.dat", b = dir.str() + "/b.dat";
    test_support::write_text(a, "a");
    test_support::write_text(b, "b");
    file_typ fa, fb;
    _assign(fa, a, m_both);
    _reset(fa);
    ASSERT_EQ(io, 0);
    _assign(fb, b, m_both);
    _reset(fb);
    ASSERT_EQ(io, 0);
    const auto open_before = offene;
    _close(fa);
    EXPECT_EQ(io, 0);
    EXPECT_EQ(offene, open_before - 1);
    _close(fa);
    EXPECT_EQ(io, 6);
    EXPECT_EQ(offene, open_before - 1) << "a second close counted as one";
    char c = 0;
    EXPECT_EQ(_blockread(fb, &c, 1), 1) << "the other file was closed along";
    EXPECT_EQ(c, 'b');
    _close(fb);
    EXPECT_EQ(io, 0);
}

}  // namespace
