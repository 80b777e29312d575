// acctmig, userexport and splitsetup on command lines with options: help or a usage error, and not a byte of the box changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::run_program;
using test_support::temp_dir;

// Every file under a directory with its bytes, so a run that changed, made or removed anything
// shows as a difference.
std::map<std::string, std::vector<std::uint8_t>> snapshot(const fs::path& dir) {
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        files[fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : "")] = e.is_regular_file()
                                                                                        ? test_support::read_bytes(
                                                                                              e.path())
                                                                                        : std::vector<std::uint8_t>{};
    return files;
}

// A box where each program would have work to do: an old user file to convert, a user file to
// export, an old card file and swap file to replace.
struct box {
    temp_dir dir;
    box() {
        fs::create_directories(dir / "mail");
        test_support::write_bytes(dir / "mail" / "users.bak", std::vector<std::uint8_t>(28159, 1));
        test_support::write_bytes(dir / "mail" / "users.dat", std::vector<std::uint8_t>(945, 2));
        test_support::write_text(dir / "mail" / "users.krt", "alte Karten");
        test_support::write_text(dir / "mail" / "ch_swap.krl", "alter Swap");
    }
    test_support::run_result run(const std::string& program, const std::vector<std::string>& args) {
        return run_program(program, args, "mail/\n", {{"ORBIT_DRIVE_F", dir.str()}}, dir / "mail");
    }
};

struct argument_case {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    int exit_code;  // 0: the help on standard output; 2: the usage on standard error
};

void PrintTo(const argument_case& c, std::ostream* os) { *os << c.name; }

class path_only_arguments : public ::testing::TestWithParam<argument_case> {};

TEST_P(path_only_arguments, answer_without_touching_the_box) {
    const argument_case& c = GetParam();
    box b;
    const auto before = snapshot(b.dir.path());
    auto r = b.run(c.program, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    const std::string usage = std::string("Aufruf: ") + c.program;
    if (c.exit_code == 0) {
        EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(usage), std::string::npos) << r.err;
        // The refused word is named: the first that begins with "-".
        std::string refused;
        for (const auto& a : c.args)
            if (refused.empty() && !a.empty() && a[0] == '-') refused = a;
        EXPECT_NE(r.err.find("\"" + refused + "\""), std::string::npos) << r.err;
    }
    EXPECT_EQ(snapshot(b.dir.path()), before) << "the run changed the box";
}

std::vector<argument_case> cases() {
    std::vector<argument_case> all;
    for (const char* program : {"acctmig", "userexport", "splitsetup"}) {
        auto add = [&](const char* name, std::vector<std::string> args, int code) {
            static std::vector<std::string> names;  // the test names live as long as the suite
            names.push_back(std::string(program) + "_" + name);
            all.push_back({names.back().c_str(), program, std::move(args), code});
        };
        add("dash_h_is_help", {"-h"}, 0);
        add("unknown_short_option", {"-x"}, 2);
        add("unknown_long_option", {"--hilfe"}, 2);
        add("a_lone_dash", {"-"}, 2);
        add("dash_h_beside_a_word", {"-h", "mail/"}, 2);
        add("help_beside_a_word", {"mail/", "--help"}, 2);
        add("an_option_after_the_path", {"mail/", "-v"}, 2);
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(programs, path_only_arguments, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The way round it: a path that begins with "-" is written with its directory in front.
TEST(path_only_arguments, a_path_beginning_with_a_dash_is_given_as_dot_slash) {
    temp_dir dir;
    fs::create_directory(dir / "-chat");
    auto r = run_program("splitsetup", {"./-chat/"}, {}, {}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(fs::file_size(dir / "-chat" / "ch_swap.krl"), 40180u);
}

}  // namespace
