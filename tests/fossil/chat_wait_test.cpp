// The chat's wait: which file systems keep other machines' writes from inotify, so that a copy
// whose swap file lies there looks at it by the clock instead.
#include <gtest/gtest.h>

#include "units/chat/chat.hpp"

namespace {

TEST(chat_wait, network_cluster_and_fuse_file_systems_get_the_timed_look) {
    struct fs_case {
        const char* name;
        unsigned long f_type;
        bool timed;
    };
    const fs_case cases[] = {
        {"nfs", 0x6969UL, true},        {"smb", 0x517BUL, true},        {"cifs", 0xFF534D42UL, true},
        {"smb2", 0xFE534D42UL, true},   {"fuse", 0x65735546UL, true},   {"9p", 0x01021997UL, true},
        {"ceph", 0x00C36400UL, true},   {"gfs2", 0x01161970UL, true},   {"ocfs2", 0x7461636FUL, true},
        {"ext4", 0xEF53UL, false},      {"tmpfs", 0x01021994UL, false}, {"xfs", 0x58465342UL, false},
        {"btrfs", 0x9123683EUL, false}, {"overlay", 0x794C7630UL, false},
    };
    for (const auto& c : cases) EXPECT_EQ(chat::changes_stay_local(c.f_type), c.timed) << c.name;
}

}  // namespace
