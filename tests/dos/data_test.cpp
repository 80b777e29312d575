// Data calls of the DOS stand-in at their limits: a file size limit, room set aside, links.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/dos/dos.hpp"
#include "tests/support/test_support.hpp"

namespace {

using test_support::read_text;
using test_support::temp_dir;
using test_support::write_text;

constexpr std::size_t limit = 4096;

// Runs `body` in a child under a file size limit of 4 KB (its signal ignored, so a write past
// the limit fails instead of ending the process); the child's exit code, or -1.
int under_size_limit(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit r{};
        ::getrlimit(RLIMIT_FSIZE, &r);
        r.rlim_cur = limit;
        if (::setrlimit(RLIMIT_FSIZE, &r) != 0) ::_exit(90);
        ::_exit(body());
    }
    int st = 0;
    if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

// A file size limit is a full disk to DOS: the call succeeds with a short count (which the
// layers above report as error 39), whether the bytes come from memory or from another file.
TEST(dos_data, a_size_limit_is_a_short_count_for_write_and_copy) {
    temp_dir dir;
    const std::string source = dir.str() + "/SOURCE.DAT";
    const std::string data(3 * limit, 'x');
    write_text(source, data);
    for (const bool from_file : {false, true}) {
        const std::string target = dir.str() + (from_file ? "/COPY.DAT" : "/WRITE.DAT");
        const int code = under_size_limit([&] {
            dos::handle in = 0, out = 0;
            if (!dos::open(source, dos::access_read | dos::share_deny_write, in).good()) return 80;
            if (!dos::create(target, 0, out).good()) return 81;
            std::size_t done = 0;
            const dos::status s = from_file ? dos::copy(in, out, data.size(), done)
                                            : dos::write(out, data.data(), data.size(), done);
            if (!s.good()) return 10 + s.error;  // the DOS error instead of a short count
            return done == limit ? 0 : 70;
        });
        EXPECT_EQ(code, 0) << (from_file ? "copy" : "write") << ": 1x is 10 + the DOS error";
        EXPECT_EQ(read_text(target), data.substr(0, limit));
    }
}

// Room set aside is no content: the file keeps its size, and the bytes written are the file.
TEST(dos_data, room_set_aside_leaves_size_and_content) {
    temp_dir dir;
    const std::string path = dir.str() + "/NEW.DAT";
    dos::handle h = 0;
    ASSERT_TRUE(dos::create(path, 0, h).good());
    dos::reserve(h, 1 << 20);
    std::int64_t size = -1;
    ASSERT_TRUE(dos::file_size(h, size).good());
    EXPECT_EQ(size, 0);
    std::size_t done = 0;
    ASSERT_TRUE(dos::write(h, "abc", 3, done).good());
    dos::close(h);
    EXPECT_EQ(read_text(path), "abc");
    EXPECT_EQ(std::filesystem::file_size(path), 3u);
}

// A link in a file's place is opened only where the caller allows links; refused, it is access
// denied, never a held file to be waited for.
TEST(dos_data, a_link_is_refused_where_links_are_not) {
    temp_dir dir;
    write_text(dir.str() + "/secret", "secret");
    std::filesystem::create_symlink(dir.str() + "/secret", dir.str() + "/UPLOAD.ZIP");
    for (const dos::links l : {dos::links::follow, dos::links::refuse}) {
        for (std::uint8_t mode : {std::uint8_t{0x00}, std::uint8_t{0x10}, std::uint8_t{0x12}}) {
            dos::handle h = 0;
            const dos::status s = dos::open(dir.str() + "/UPLOAD.ZIP", mode, h, l);
            if (l == dos::links::follow) {
                EXPECT_TRUE(s.good()) << int(mode);
            } else {
                EXPECT_EQ(s.error, dos::access_denied) << int(mode);
                EXPECT_FALSE(s.held);
            }
            if (s.good()) dos::close(h);
        }
    }
}

}  // namespace
