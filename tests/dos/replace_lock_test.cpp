// Replacements in one directory are kept apart by a byte-range lock on a file there, which a
// cluster or network file system shows to every machine that mounts it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/dos/dos.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::temp_dir;

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

TEST(dos_replace_lock, one_run_at_a_time_per_directory_and_nothing_left_after) {
    temp_dir dir;
    test_support::write_text(dir / "users.dat", "old");
    const std::string a = dir.str() + "/users.dat", b = dir.str() + "/other.dat";
    dos::run_lock first, second;
    ASSERT_TRUE(dos::lock_for_replace(a, first).good());
    const dos::status refused = dos::lock_for_replace(b, second);
    EXPECT_EQ(refused.error, dos::access_denied);
    EXPECT_TRUE(refused.held);
    dos::release_lock(first);
    EXPECT_EQ(entries(dir.path()), 1u) << "the lock file goes with the lock";
    ASSERT_TRUE(dos::lock_for_replace(b, second).good());
    dos::release_lock(second);
    EXPECT_EQ(entries(dir.path()), 1u);
}

// What a run on another machine holds shows here as a byte-range lock on the lock file; a lock
// on the directory would not have seen it.
TEST(dos_replace_lock, a_run_elsewhere_holding_the_lock_file_is_seen) {
    temp_dir dir;
    const fs::path lock_file = dir / ".orbit-replace.lck";
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    struct flock byte {};
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = dos::update_byte;
    byte.l_len = 1;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &byte), 0);
    dos::run_lock l;
    const dos::status s = dos::lock_for_replace(dir.str() + "/users.dat", l);
    EXPECT_EQ(s.error, dos::access_denied);
    EXPECT_TRUE(s.held);
    EXPECT_TRUE(fs::exists(lock_file)) << "a held lock file is never removed";
    // A killed run's lock file, held by nobody, is taken over and then given up.
    ::close(fd);
    ASSERT_TRUE(dos::lock_for_replace(dir.str() + "/users.dat", l).good());
    dos::release_lock(l);
    EXPECT_FALSE(fs::exists(lock_file));
}

}  // namespace
