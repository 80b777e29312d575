// copy_files with names a sysop can get wrong: a file that is not there, a directory, a hidden
// file, a FIFO or a link in a file's place. Each answers its DOS error, copies nothing of
// itself, never hangs, and leaves the other matches of the mask to be copied.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/dos/dos.hpp"
#include "tests/importers/copy_dirs.hpp"
#include "tests/support/test_support.hpp"
#include "units/my_dos/my_dos.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::temp_dir;
using test_support::write_text;

using dirs = import_test::copy_dirs;

TEST(copy_files_errors, a_named_file_that_cannot_be_copied_answers_its_error_and_copies_nothing) {
    struct row {
        const char* what;
        const char* name;
        std::uint8_t io;
    } rows[] = {
        {"a file that is not there", "MISSING.ZIP", dos::file_not_found},
        {"a directory", "AREA", dos::file_not_found},
        {"a hidden file", ".HIDDEN", dos::file_not_found},
        {"a FIFO", "PIPE.ZIP", dos::access_denied},
        {"a link", "LINK.ZIP", dos::access_denied},
    };
    for (const row& r : rows) {
        dirs d;
        fs::create_directory(d.root / "src" / "AREA");
        write_text(d.root / "src" / ".HIDDEN", "hidden");
        write_text(d.root / "src" / "REAL.ZIP", "real");
        ASSERT_EQ(::mkfifo((d.root / "src" / "PIPE.ZIP").c_str(), 0644), 0);
        fs::create_symlink("REAL.ZIP", d.root / "src" / "LINK.ZIP");
        my_dos::copy_files(d.src + r.name, d.dst);
        EXPECT_EQ(my_dos::io, r.io) << r.what;
        EXPECT_EQ(d.copied(), 0u) << r.what;
        EXPECT_EQ(my_dos::offene, 0) << r.what;
    }
}

TEST(copy_files_errors, a_fifo_among_the_matches_is_passed_over_and_the_others_arrive) {
    dirs d;
    write_text(d.root / "src" / "A.ZIP", "aaa");
    ASSERT_EQ(::mkfifo((d.root / "src" / "B.ZIP").c_str(), 0644), 0);
    write_text(d.root / "src" / "C.ZIP", "ccc");
    my_dos::copy_files(d.src + "*.ZIP", d.dst);
    EXPECT_EQ(read_text(d.root / "dst" / "A.ZIP"), "aaa");
    EXPECT_EQ(read_text(d.root / "dst" / "C.ZIP"), "ccc");
    EXPECT_FALSE(fs::exists(d.root / "dst" / "B.ZIP"));
    EXPECT_EQ(my_dos::io, 0) << "a search finds plain files only: the FIFO is no match";
    EXPECT_EQ(my_dos::offene, 0);
}

}  // namespace
