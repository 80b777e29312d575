// copy_files: every match of a mask into a directory, through opens that wait for held files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <chrono>
#include <thread>

#include "tests/dos/holder.hpp"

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

TEST(copy_files, every_match_of_the_mask_arrives_whole) {
    dirs d;
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 24);
    write_text(d.root / "src" / "A.ZIP", big);
    write_text(d.root / "src" / "B.ZIP", "bee");
    write_text(d.root / "src" / "C.TXT", "not matched");
    my_dos::copy_files(d.src + "*.ZIP", d.dst);
    EXPECT_EQ(my_dos::io, 0);
    EXPECT_EQ(read_text(d.root / "dst" / "A.ZIP"), big);
    EXPECT_EQ(read_text(d.root / "dst" / "B.ZIP"), "bee");
    EXPECT_FALSE(fs::exists(d.root / "dst" / "C.TXT"));
    EXPECT_EQ(my_dos::offene, 0);

    my_dos::copy_files(d.src + "*.EXE", d.dst);
    EXPECT_EQ(my_dos::io, dos::file_not_found);
}

TEST(copy_files, a_named_file_keeps_the_name_as_written) {
    dirs d;
    write_text(d.root / "src" / "demo.zip", "demo");
    my_dos::copy_files(d.src + "DEMO.ZIP", d.dst);
    EXPECT_EQ(my_dos::io, 0);
    EXPECT_EQ(read_text(d.root / "dst" / "DEMO.ZIP"), "demo");
    EXPECT_FALSE(fs::exists(d.root / "dst" / "demo.zip"));
}

// A target that is there in another case is replaced under its own name, never doubled; also
// when it appeared after the directory was last looked at.
TEST(copy_files, a_target_in_another_case_is_replaced_not_doubled) {
    dirs d;
    write_text(d.root / "src" / "A.ZIP", "new a");
    write_text(d.root / "src" / "B.ZIP", "new b");
    write_text(d.root / "dst" / "a.zip", "old a");
    my_dos::copy_files(d.src + "A.ZIP", d.dst);
    EXPECT_EQ(my_dos::io, 0);
    EXPECT_EQ(read_text(d.root / "dst" / "a.zip"), "new a");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write_text(d.root / "dst" / "b.zip", "old b");
    my_dos::copy_files(d.src + "B.ZIP", d.dst);
    EXPECT_EQ(my_dos::io, 0);
    EXPECT_EQ(read_text(d.root / "dst" / "b.zip"), "new b");
    EXPECT_EQ(std::distance(fs::directory_iterator(d.root / "dst"), fs::directory_iterator{}), 2);
}

TEST(copy_files, read_only_source_same_directory_and_uncreatable_targets) {
    dirs d;
    write_text(d.root / "src" / "RO.ZIP", "read only");
    ::chmod((d.root / "src" / "RO.ZIP").c_str(), 0444);
    my_dos::copy_files(d.src + "RO.ZIP", d.dst);
    EXPECT_EQ(my_dos::io, 0);
    EXPECT_EQ(read_text(d.root / "dst" / "RO.ZIP"), "read only");

    // Into its own directory: left as it is, never cut.
    write_text(d.root / "src" / "SELF.ZIP", "self");
    my_dos::copy_files(d.src + "SELF.ZIP", d.src);
    EXPECT_EQ(my_dos::io, 0);
    EXPECT_EQ(read_text(d.root / "src" / "SELF.ZIP"), "self");

    // A target that cannot be created: the error, nothing written, and the call returns.
    my_dos::copy_files(d.src + "SELF.ZIP", (d.root / "nowhere").string() + "\\");
    EXPECT_EQ(my_dos::io, dos::path_not_found);
    EXPECT_FALSE(fs::exists(d.root / "nowhere"));
    write_text(d.root / "dst" / "SELF.ZIP", "kept");
    ::chmod((d.root / "dst" / "SELF.ZIP").c_str(), 0444);
    my_dos::copy_files(d.src + "SELF.ZIP", d.dst);
    EXPECT_EQ(my_dos::io, dos::access_denied);
    EXPECT_EQ(read_text(d.root / "dst" / "SELF.ZIP"), "kept");
    EXPECT_EQ(my_dos::offene, 0);
}

TEST(copy_files, a_source_held_by_another_opener_is_waited_for) {
    dirs d;
    write_text(d.root / "src" / "HELD.ZIP", "held");
    // The holder is another process: a program never waits for a file it holds itself.
    holder other((d.root / "src" / "HELD.ZIP").string(), 0x12);  // read/write, deny all
    ASSERT_EQ(other.result(), 0);
    std::atomic<bool> done{false};
    std::thread copy([&] {
        my_dos::copy_files(d.src + "HELD.ZIP", d.dst);
        done = true;
    });
    // Well after it started, the copy still waits and nothing has arrived, not even a scratch file.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(done);
    EXPECT_TRUE(fs::is_empty(d.root / "dst"));
    const auto released = std::chrono::steady_clock::now();
    other.release();
    copy.join();
    EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(10));
    EXPECT_EQ(my_dos::io, 0);
    EXPECT_EQ(read_text(d.root / "dst" / "HELD.ZIP"), "held");
    EXPECT_EQ(std::distance(fs::directory_iterator(d.root / "dst"), fs::directory_iterator{}), 1);
}

// The source was a plain file when the copy looked at it and became a link while its open waited
// for another line: the link is refused, not followed, and nothing arrives.
TEST(copy_files, a_link_swapped_in_while_the_source_is_waited_for_is_refused) {
    dirs d;
    write_text(d.root / "src" / "SWAP.ZIP", "upload");
    write_text(d.root / "secret", "secret");
    holder other((d.root / "src" / "SWAP.ZIP").string(), 0x12);  // read/write, deny all
    ASSERT_EQ(other.result(), 0);
    std::thread copy([&] { my_dos::copy_files(d.src + "SWAP.ZIP", d.dst); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fs::create_symlink(d.root / "secret", d.root / "src" / "link");
    fs::rename(d.root / "src" / "link", d.root / "src" / "SWAP.ZIP");
    other.release();
    copy.join();
    EXPECT_EQ(my_dos::io, dos::access_denied);
    EXPECT_TRUE(fs::is_empty(d.root / "dst"));
    EXPECT_EQ(my_dos::offene, 0);
}

// A file of the name is in the destination already: the copy claims it as a create would, so
// while another opener holds it the copy waits and the old file stays as it is.
TEST(copy_files, a_held_target_is_waited_for_and_replaced_whole) {
    dirs d;
    write_text(d.root / "src" / "SAME.ZIP", "the new one");
    write_text(d.root / "dst" / "SAME.ZIP", "old");
    holder other((d.root / "dst" / "SAME.ZIP").string(), 0x10);  // read, deny all
    ASSERT_EQ(other.result(), 0);
    std::atomic<bool> done{false};
    std::thread copy([&] {
        my_dos::copy_files(d.src + "SAME.ZIP", d.dst);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(done);
    EXPECT_EQ(read_text(d.root / "dst" / "SAME.ZIP"), "old");
    other.release();
    copy.join();
    EXPECT_EQ(my_dos::io, 0);
    EXPECT_EQ(read_text(d.root / "dst" / "SAME.ZIP"), "the new one");
    EXPECT_EQ(std::distance(fs::directory_iterator(d.root / "dst"), fs::directory_iterator{}), 1);
}

// A file the caller holds open is copied from that open: what arrives is the file the caller
// looked at, even when another file has taken its name since, and the caller's handle stays
// open for it to close.
TEST(copy_files, an_open_file_is_copied_from_its_handle) {
    dirs d;
    write_text(d.root / "src" / "HELD.ZIP", "the measured one");
    dos::handle h = 0;
    ASSERT_TRUE(dos::open(d.src + "HELD.ZIP", dos::access_read | dos::share_deny_all, h).good());
    fs::rename(d.root / "src" / "HELD.ZIP", d.root / "src" / "OLD.ZIP");
    write_text(d.root / "src" / "HELD.ZIP", "another one");
    my_dos::copy_open_file(h, d.src + "HELD.ZIP", d.dst);
    EXPECT_EQ(my_dos::io, 0);
    EXPECT_EQ(read_text(d.root / "dst" / "HELD.ZIP"), "the measured one");
    EXPECT_TRUE(dos::close(h).good());

    // With its measured size given, that many bytes are copied, here over the earlier copy.
    write_text(d.root / "src" / "HELD.ZIP", "measured, then copied");
    ASSERT_TRUE(dos::open(d.src + "HELD.ZIP", dos::access_read | dos::share_deny_all, h).good());
    std::int64_t size = 0;
    ASSERT_TRUE(dos::file_size(h, size).good());
    my_dos::copy_open_file(h, d.src + "HELD.ZIP", d.dst, size);
    EXPECT_EQ(my_dos::io, 0);
    EXPECT_EQ(read_text(d.root / "dst" / "HELD.ZIP"), "measured, then copied");
    EXPECT_EQ(d.copied(), 1u);
    EXPECT_TRUE(dos::close(h).good());

    // Source and destination one directory: nothing to copy, the file is in place already.
    ASSERT_TRUE(dos::open(d.src + "HELD.ZIP", dos::access_read | dos::share_deny_all, h).good());
    my_dos::copy_open_file(h, d.src + "HELD.ZIP", d.src);
    EXPECT_EQ(my_dos::io, 0);
    EXPECT_EQ(read_text(d.root / "src" / "HELD.ZIP"), "measured, then copied");
    EXPECT_TRUE(dos::close(h).good());
}

// A name that another process gave a file after the directory was looked at, where the look
// cannot tell (the directory's change time set back, as a coarse clock may leave it): the copy
// meets the name as it gives the new file its name, and claims and replaces it instead of
// failing.
TEST(copy_files, a_name_made_after_the_look_is_claimed_not_failed) {
    dirs d;
    write_text(d.root / "src" / "A.ZIP", "new a");
    write_text(d.root / "src" / "B.ZIP", "new b");
    my_dos::copy_files(d.src + "A.ZIP", d.dst);
    ASSERT_EQ(my_dos::io, 0);
    const fs::path dst = d.root / "dst";
    struct stat before {};
    ASSERT_EQ(::stat(dst.c_str(), &before), 0);
    write_text(dst / "B.ZIP", "old b");
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, dst.c_str(), times, 0), 0);

    my_dos::copy_files(d.src + "B.ZIP", d.dst);
    EXPECT_EQ(my_dos::io, 0);
    EXPECT_EQ(read_text(dst / "B.ZIP"), "new b");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dst)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"A.ZIP", "B.ZIP"}));
    EXPECT_EQ(my_dos::offene, 0);
}

}  // namespace
