// A new file takes its name without ever replacing an entry of that name, also on a file system
// that lacks unnamed files, renames that refuse an existing target, or both (network and FUSE
// mounts): there the name is made with a hard link, which fails as atomically where it exists.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::temp_dir;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

struct publish_case {
    const char* how;      // the probe's way to make the new file
    const char* lacks;    // what the file system lacks; nullptr: nothing, no library preloaded
    const char* refused;  // a call that the run must have met refused, or ""
    bool works;           // whether a file can be published at all there
};

TEST(dos_publish, a_new_name_is_made_once_and_never_over_an_existing_entry) {
    const publish_case cases[] = {
        {"unnamed", nullptr, "", true},
        {"scratch", nullptr, "", true},
        {"unnamed", "tmpfile", "O_TMPFILE", true},
        {"scratch", "noreplace", "renameat2", true},
        {"unnamed", "tmpfile,noreplace", "renameat2", true},
        // Without hard links a new file is only made by a rename that refuses an existing target.
        {"unnamed", "tmpfile,link", "O_TMPFILE", true},
        {"scratch", "noreplace,link", "link", false},
    };
    for (const publish_case& c : cases) {
        const std::string what = std::string(c.how) + " lacking " + (c.lacks ? c.lacks : "nothing");
        temp_dir dir;
        fs::create_directories(dir / "area");
        test_support::write_text(dir / "area" / "TAKEN.ZIP", "old");
        std::map<std::string, std::string> env;
        if (c.lacks) {
            env["LD_PRELOAD"] = FS_LACKS;
            env["ORBIT_TEST_LACKS"] = c.lacks;
            env["ORBIT_TEST_REFUSALS"] = (dir / "refused").string();
            test_support::allow_preload(env);
        }
        const std::string area = (dir / "area").string() + "/";
        auto fresh = test_support::run_program(PUBLISH_PROBE, {c.how, area, "FRESH.ZIP", "new"}, {}, env);
        ASSERT_EQ(fresh.exit_code, 0) << what << fresh.err;
        auto taken = test_support::run_program(PUBLISH_PROBE, {c.how, area, "TAKEN.ZIP", "new"}, {}, env);
        ASSERT_EQ(taken.exit_code, 0) << what << taken.err;

        EXPECT_EQ(taken.out, "status 5\n") << what;
        EXPECT_EQ(test_support::read_text(dir / "area" / "TAKEN.ZIP"), "old") << what;
        if (c.works) {
            EXPECT_EQ(fresh.out, "status 0\n") << what;
            EXPECT_EQ(test_support::read_text(dir / "area" / "FRESH.ZIP"), "new") << what;
            EXPECT_EQ(names_in(dir / "area"), (std::set<std::string>{"FRESH.ZIP", "TAKEN.ZIP"})) << what;
        } else {
            EXPECT_NE(fresh.out, "status 0\n") << what;
            EXPECT_EQ(names_in(dir / "area"), (std::set<std::string>{"TAKEN.ZIP"})) << what;
        }
        if (*c.refused) {
            // The run met the missing feature itself; the fallback, not the usual call, did the work.
            EXPECT_NE(test_support::read_text(dir / "refused").find(std::string(c.refused) + "\n"), std::string::npos)
                << what;
        }
    }
}

}  // namespace
