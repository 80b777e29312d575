// The memory stand-in: far pointers, sharing between real processes, and refusing what is not a live memory.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/memory/memory.hpp"
#include "tests/kernel/kernel_process.hpp"
#include "tests/support/test_support.hpp"

namespace {

using test_support::temp_dir;

struct memory_test : ::testing::Test {
    temp_dir dir;
    std::string path = (dir / "kernel.mem").string();
    void TearDown() override { memory::release(); }
};

TEST_F(memory_test, far_pointers_resolve_to_segment_times_16_plus_offset) {
    ASSERT_EQ(memory::create(path), memory::result::ok);
    auto* base = static_cast<std::uint8_t*>(memory::resolve(memory::make_far(0, 1), 1)) - 1;
    struct row {
        std::uint16_t segment, offset;
        std::size_t bytes;
        long linear;  // -1: refused
    };
    for (const row& r : std::vector<row>{
             {0x2E4A, 0x0006, 3733, 0x2E4A6},
             {0x2E4A - 1, 0x0016, 3733, 0x2E4A6},
             {0xF000, 0xFFFF, 1, 0xFFFFF},
             {0xF000, 0xFFFF, 2, -1},  // the last byte fits, two do not
             {0xFFFF, 0x0010, 1, -1},  // past the first mebibyte, not wrapped
             {0x0000, 0x0000, 1, -1},  // nil
         }) {
        void* p = memory::resolve(memory::make_far(r.segment, r.offset), r.bytes);
        if (r.linear < 0) {
            EXPECT_EQ(p, nullptr) << std::hex << r.segment << ":" << r.offset;
        } else {
            EXPECT_EQ(static_cast<std::uint8_t*>(p) - base, r.linear) << std::hex << r.segment << ":" << r.offset;
        }
    }
    memory::far_pointer p = memory::make_far(0x1234, 0x5678);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&p);
    EXPECT_EQ(std::vector<std::uint8_t>(raw, raw + 4), (std::vector<std::uint8_t>{0x78, 0x56, 0x34, 0x12}));
}

// A claim carries its writer's mark: one left by a process that has ended is given back, one
// whose writer lives is not, and nobody claims a slot whose mark another holds.
TEST_F(memory_test, a_claim_of_a_writer_that_ended_is_given_back_and_a_live_ones_kept) {
    ASSERT_EQ(memory::create(path), memory::result::ok);
    auto* typ = static_cast<std::uint8_t*>(memory::resolve(memory::make_far(0x9000, 0x10), 1));
    ASSERT_NE(typ, nullptr);
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A writer of its own, attached by the path, that claims and then waits to be told.
        if (memory::attach(path) != memory::result::ok) _exit(2);
        auto* t = static_cast<std::uint8_t*>(memory::resolve(memory::make_far(0x9000, 0x10), 1));
        char c = memory::claim(*t, 0xFF) ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(3);
        if (read(go[0], &c, 1) != 1) _exit(4);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(*typ, 0xFF);
    EXPECT_TRUE(memory::claim_alive(*typ));
    EXPECT_FALSE(memory::release_orphan(*typ, 0xFF)) << "a live writer's claim";
    EXPECT_FALSE(memory::claim(*typ, 0xFF));
    EXPECT_EQ(*typ, 0xFF);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(memory::claim_alive(*typ));
    EXPECT_TRUE(memory::release_orphan(*typ, 0xFF)) << "the writer was killed";
    EXPECT_EQ(*typ, 0);
    // Our own claim is never taken for an orphan, and publishing gives up the mark.
    ASSERT_TRUE(memory::claim(*typ, 0xFF));
    EXPECT_TRUE(memory::claim_alive(*typ));
    EXPECT_FALSE(memory::release_orphan(*typ, 0xFF));
    memory::publish(*typ, 1);
    EXPECT_EQ(*typ, 1);
    EXPECT_FALSE(memory::claim(*typ, 0xFF)) << "not free";
    *typ = 0;
    EXPECT_TRUE(memory::claim(*typ, 0xFF));
    memory::publish(*typ, 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

TEST_F(memory_test, two_processes_share_the_bytes) {
    ASSERT_EQ(memory::create(path), memory::result::ok);
    auto* mine = static_cast<std::uint8_t*>(memory::resolve(memory::make_far(0x9000, 0), 2));
    ASSERT_NE(mine, nullptr);
    int to_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A process of its own mapping the memory by its path, as a program on a line does.
        memory::release();
        if (memory::attach(path) != memory::result::ok) _exit(2);
        auto* theirs = static_cast<std::uint8_t*>(memory::resolve(memory::make_far(0x9000, 0), 2));
        theirs[0] = 0x5A;
        char c;
        if (read(to_child[0], &c, 1) != 1) _exit(3);
        _exit(theirs[1] == 0xA5 ? 0 : 4);
    }
    ASSERT_TRUE(board_testing::eventually([&] { return std::atomic_ref<std::uint8_t>(mine[0]).load() == 0x5A; }));
    std::atomic_ref<std::uint8_t>(mine[1]).store(0xA5);
    ASSERT_EQ(write(to_child[1], "x", 1), 1);
    int st = 0;
    waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(memory_test, attach_refuses_what_is_not_a_live_memory) {
    EXPECT_EQ(memory::attach(path), memory::result::missing);
    EXPECT_EQ(memory::attach((dir / "nowhere" / "kernel.mem").string()), memory::result::missing);
    test_support::write_bytes(dir / "small", std::vector<std::uint8_t>(4096));
    EXPECT_EQ(memory::attach((dir / "small").string()), memory::result::not_memory);
    EXPECT_EQ(std::filesystem::file_size(dir / "small"), 4096u);  // not grown to fit
    EXPECT_EQ(memory::attach("/dev/zero"), memory::result::not_memory);

    // A memory of the right size whose creator has gone.
    {
        std::ofstream f(dir / "orphan", std::ios::binary);
        f.seekp(memory::conventional_size - 1);
        f.put(0);
    }
    EXPECT_EQ(memory::attach((dir / "orphan").string()), memory::result::no_owner);
    EXPECT_FALSE(memory::attached());
    EXPECT_EQ(memory::resolve(memory::make_far(0x1000, 0), 1), nullptr);
}

TEST_F(memory_test, a_new_memory_replaces_the_old_without_pulling_it_from_under_its_users) {
    ASSERT_EQ(memory::create(path), memory::result::ok);
    // The child tells when it has its byte written, the parent when the memory is replaced.
    int attached[2], replaced[2];
    ASSERT_EQ(pipe(attached), 0);
    ASSERT_EQ(pipe(replaced), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        memory::release();
        if (memory::attach(path) != memory::result::ok) _exit(2);
        auto* p = static_cast<std::uint8_t*>(memory::resolve(memory::make_far(0x100, 0), 1));
        *p = 7;
        char c = 0;
        if (write(attached[1], "a", 1) != 1 || read(replaced[0], &c, 1) != 1) _exit(4);
        // The creator has replaced the memory; this mapping stays whole and keeps its byte.
        _exit(*p == 7 ? 0 : 3);
    }
    char c = 0;
    ASSERT_EQ(read(attached[0], &c, 1), 1);
    ASSERT_EQ(memory::create(path), memory::result::ok);
    ASSERT_EQ(write(replaced[1], "r", 1), 1);
    for (int fd : {attached[0], attached[1], replaced[0], replaced[1]}) close(fd);
    auto* fresh = static_cast<std::uint8_t*>(memory::resolve(memory::make_far(0x100, 0), 1));
    EXPECT_EQ(*fresh, 0);
    int st = 0;
    waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(memory_test, the_publication_carries_address_then_mapping_path) {
    auto bytes = memory::publication(memory::make_far(0x2E4A, 0x0006), "/srv/box/mail/kernel.mem");
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4),
              (std::vector<std::uint8_t>{6, 0, 0x4A, 0x2E}));
    std::string_view rest(reinterpret_cast<const char*>(bytes.data()) + 4, bytes.size() - 4);
    EXPECT_EQ(rest, "/srv/box/mail/kernel.mem\n");
    EXPECT_EQ(memory::mapping_path_of(rest), "/srv/box/mail/kernel.mem");
    EXPECT_EQ(memory::mapping_path_of(std::string_view("/a/b\0junk", 9)), "/a/b");
    EXPECT_EQ(memory::mapping_path_of("/a/b"), "/a/b");
    auto back = memory::parse_publication(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    EXPECT_EQ(back.where.segment, 0x2E4A);
    EXPECT_EQ(back.where.offset, 6);
    EXPECT_EQ(back.mapping_path, "/srv/box/mail/kernel.mem");
    EXPECT_TRUE(memory::parse_publication(std::string_view("\x06\x00\x4A", 3)).where.nil());
}

}  // namespace
