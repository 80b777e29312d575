// copy_files: every match of a mask into a directory, through opens that wait for held files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/dos/dos.hpp"
#include "tests/support/test_support.hpp"
#include "units/my_dos/my_dos.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::temp_dir;
using testing_support::write_text;

struct dirs {
    temp_dir root;
    std::string src = (root / "src").string() + "\\";
    std::string dst = (root / "dst").string() + "\\";
    dirs() {
        my_dos::start_up(my_dos::version::importer);
        fs::create_directory(root / "src");
        fs::create_directory(root / "dst");
    }
};

TEST(CopyFiles, EveryMatchOfTheMaskArrivesWhole) {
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

TEST(CopyFiles, ANamedFileKeepsTheNameAsWritten) {
    dirs d;
    write_text(d.root / "src" / "demo.zip", "demo");
    my_dos::copy_files(d.src + "DEMO.ZIP", d.dst);
    EXPECT_EQ(my_dos::io, 0);
    EXPECT_EQ(read_text(d.root / "dst" / "DEMO.ZIP"), "demo");
    EXPECT_FALSE(fs::exists(d.root / "dst" / "demo.zip"));
}

TEST(CopyFiles, ReadOnlySourceSameDirectoryAndUncreatableTargets) {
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

TEST(CopyFiles, ASourceHeldByAnotherOpenerIsWaitedFor) {
    dirs d;
    write_text(d.root / "src" / "HELD.ZIP", "held");
    // The holder is another process: a program never waits for a file it holds itself.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t other = ::fork();
    if (other == 0) {
        dos::handle h = 0;
        bool opened = dos::open(d.src + "HELD.ZIP", dos::access_read_write | dos::share_deny_all, h).good();
        char c = opened ? '1' : '0';
        (void)!::write(ready[1], &c, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, '1');
    auto started = std::chrono::steady_clock::now();
    my_dos::copy_files(d.src + "HELD.ZIP", d.dst);
    int st = 0;
    ::waitpid(other, &st, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(my_dos::io, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
    EXPECT_EQ(read_text(d.root / "dst" / "HELD.ZIP"), "held");
}

}  // namespace
