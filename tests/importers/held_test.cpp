// A source file that another process holds with deny-all is waited for, then imported whole.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/dos/holder.hpp"
#include "tests/importers/entry_bytes.hpp"

namespace {

using namespace import_test;

TEST(ImportHeld, ASourceHeldByAnotherLineIsWaitedFor) {
    tree t;
    t.file("HELD.ZIP", 3000);
    testing_support::write_text(t.src / "files.bbs", "HELD.ZIP busy\r\n");
    holder other((t.src / "HELD.ZIP").string(), 0x12);  // read/write, deny all
    ASSERT_EQ(other.result(), 0);

    const auto started = std::chrono::steady_clock::now();
    testing_support::run_result r;
    std::thread import([&] { r = run_import("listimport", {t.src.string(), t.area.string(), "Sysop"}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    other.release();
    import.join();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
    EXPECT_EQ(testing_support::read_bytes(t.area / "HELD.ZIP"), testing_support::read_bytes(t.src / "HELD.ZIP"));
    EXPECT_EQ(testing_support::read_bytes(t.catalogue()),
              header_bytes(2) + old_entry_bytes() +
                  entry_bytes({"HELD.ZIP", 3000, "HELD.ZIP: siehe Beschreibung !", "Sysop", "busy"}));
}

}  // namespace
