// splitsetup as a real process: with an argument, at the prompt, in a missing directory, over an old file and one in use.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/swap.hpp"
#include "platform/dos/dos.hpp"
#include "tests/support/test_support.hpp"

namespace {

using test_support::run_program;

const std::string done_lines =
    "Splitchatter wird installiert....\n"
    "Der Splitchatter wurde erfolgreich aktualisiert !\n"
    "Prozess erfolgreich beendet !\n";

void expect_empty_swap_file(const std::filesystem::path& p) {
    auto bytes = test_support::read_bytes(p);
    EXPECT_EQ(bytes.size(), 40180u);
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(40180, 0));
}

TEST(splitsetup, creates_the_file_in_the_path_of_its_argument) {
    test_support::temp_dir dir;
    auto r = run_program("splitsetup", {dir.str() + "/", "more", "ignored"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, done_lines);
    expect_empty_swap_file(dir / "ch_swap.krl");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no scratch file is left";
}

TEST(splitsetup, takes_the_path_at_the_prompt) {
    test_support::temp_dir dir;
    auto r = run_program("splitsetup", {}, dir.str() + "/\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Swappath: " + dir.str() + "/\n" + done_lines);
    expect_empty_swap_file(dir / "ch_swap.krl");
}

TEST(splitsetup, an_empty_answer_means_the_current_directory) {
    test_support::temp_dir dir;
    auto r = run_program("splitsetup", {}, "\n", {}, dir.path());
    EXPECT_EQ(r.exit_code, 0);
    expect_empty_swap_file(dir / "ch_swap.krl");
}

TEST(splitsetup, an_input_that_ends_before_the_answer_creates_nothing) {
    test_support::temp_dir dir;
    auto r = run_program("splitsetup", {}, "", {}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Swappath: \nEingabe beendet, Programm abgebrochen !\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "ch_swap.krl"));
}

TEST(splitsetup, a_drive_letter_maps_to_its_directory) {
    test_support::temp_dir dir;
    std::filesystem::create_directory(dir / "CHAT");
    auto r = run_program("splitsetup", {"C:\\CHAT\\"}, {}, {{"ORBIT_DRIVE_C", dir.str()}});
    EXPECT_EQ(r.exit_code, 0);
    expect_empty_swap_file(dir / "CHAT" / "ch_swap.krl");
}

TEST(splitsetup, a_missing_directory_is_reported_after_the_first_line) {
    test_support::temp_dir dir;
    auto r = run_program("splitsetup", {dir.str() + "/fehlt/"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Splitchatter wird installiert....\nDie Datei " + dir.str() +
                         "/fehlt/ch_swap.krl kann nicht angelegt werden (DOS-Fehler 3) !\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "fehlt"));
}

TEST(splitsetup, an_old_file_is_replaced_whole_and_keeps_its_permissions) {
    test_support::temp_dir dir;
    test_support::write_bytes(dir / "ch_swap.krl", std::vector<std::uint8_t>(160720, 0x44));
    ::chmod((dir / "ch_swap.krl").c_str(), 0660);
    auto r = run_program("splitsetup", {dir.str() + "/"});
    EXPECT_EQ(r.exit_code, 0);
    expect_empty_swap_file(dir / "ch_swap.krl");
    struct stat st {};
    ::stat((dir / "ch_swap.krl").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// Copies of the chat hold the file open, shared: emptying it under them would cut their chat
// off without a word, so it is refused and the file stays as it is.
TEST(splitsetup, a_file_that_chat_copies_hold_is_left_alone) {
    test_support::temp_dir dir;
    test_support::write_bytes(dir / "ch_swap.krl", std::vector<std::uint8_t>(100, 0x44));
    dos::handle h = 0;
    ASSERT_TRUE(dos::open((dir / "ch_swap.krl").string(), dos::access_read_write | dos::share_deny_none, h).good());
    auto r = run_program("splitsetup", {dir.str() + "/"});
    dos::close(h);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.substr(0, 34), "Splitchatter wird installiert....\n");
    EXPECT_NE(r.out.find("kann nicht angelegt werden"), std::string::npos);
    EXPECT_EQ(test_support::read_bytes(dir / "ch_swap.krl"), std::vector<std::uint8_t>(100, 0x44));
    EXPECT_EQ(r.err, "splitsetup: cannot make " + (dir / "ch_swap.krl").string() +
                         ": a running chat holds it (the chat's copies keep it open; end them first)\n");
}

// The screen keeps its DOS code; standard error names the file and says why, in the host's words.
TEST(splitsetup, a_file_that_cannot_be_made_is_named_with_its_reason) {
    test_support::temp_dir dir;
    test_support::write_bytes(dir / "ch_swap.krl", std::vector<std::uint8_t>(100, 0x44));
    ::chmod((dir / "ch_swap.krl").c_str(), 0444);
    struct reason_case {
        std::string path, file, out_code, reason;
    } cases[] = {
        {dir.str() + "/", dir.str() + "/ch_swap.krl", "5",
         "no permission to write it or its directory, or it is read-only"},
        {dir.str() + "/fehlt/", dir.str() + "/fehlt/ch_swap.krl", "3", "no such directory"},
    };
    for (const auto& c : cases) {
        auto r = run_program("splitsetup", {c.path});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "Splitchatter wird installiert....\nDie Datei " + c.file +
                             " kann nicht angelegt werden (DOS-Fehler " + c.out_code + ") !\n");
        EXPECT_EQ(r.err, "splitsetup: cannot make " + c.file + ": " + c.reason + "\n");
    }
    EXPECT_EQ(test_support::read_bytes(dir / "ch_swap.krl"), std::vector<std::uint8_t>(100, 0x44));
}

// The name is joined to the path as it stands (the chat joins it the same way), so a directory
// without its separator gets the file beside it; the sysop is told which file that is.
TEST(splitsetup, a_directory_without_its_separator_is_told_where_the_file_goes) {
    test_support::temp_dir dir;
    std::filesystem::create_directory(dir / "chat");
    auto r = run_program("splitsetup", {"chat"}, {}, {}, dir.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, done_lines);
    EXPECT_EQ(r.err,
              "splitsetup: chat is a directory, but the file used is chatch_swap.krl beside it; end the "
              "path with \"/\" (chat/) to put ch_swap.krl inside it\n");
    expect_empty_swap_file(dir / "chatch_swap.krl");
    EXPECT_FALSE(std::filesystem::exists(dir / "chat" / "ch_swap.krl"));
    // With the separator nothing needs saying.
    r = run_program("splitsetup", {"chat/"}, {}, {}, dir.path());
    EXPECT_EQ(r.err, "");
    expect_empty_swap_file(dir / "chat" / "ch_swap.krl");
}

TEST(splitsetup, answers_help_and_version) {
    auto r = run_program("splitsetup", {"--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("ch_swap.krl"), std::string::npos);
    r = run_program("splitsetup", {"--version"});
    EXPECT_EQ(r.exit_code, 0);
}

}  // namespace
