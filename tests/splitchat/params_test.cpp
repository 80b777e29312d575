// splitchat's command line read on its own: what each form gives, with nothing opened or written.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "splitchat/splitchat.hpp"

namespace {

using verdict = splitchat::command_line::verdict;

// One command line and what parse_params must make of it. The verdict decides how much is
// compared: too_few checks nothing else, usage adds port and swap_path, and run checks every
// field. In line_5 the expected line is 0 although 5 is passed, because a usage case never
// compares it.
struct params_case {
    const char* name;
    // In order: port, a number that no case checks, swap path, line, rows, then one or more words
    // of the name.
    std::vector<std::string> args;  // after the program's name
    verdict result;
    int port, line, rows;
    std::string swap_path, user_name;
};

// GoogleTest finds this overload by the argument's type and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const params_case& c, std::ostream* os) { *os << c.name; }

class chat_params : public ::testing::TestWithParam<params_case> {};

TEST_P(chat_params, are_read_without_acting) {
    const params_case& c = GetParam();
    std::vector<std::string> words{"splitchat"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    // The pointers lead into the strings of words, so words must be complete before this loop and
    // stay unchanged until the parse is done.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    // As for main, a null pointer ends the array but is not counted: one_word gives a count of 7.
    argv.push_back(nullptr);
    const splitchat::command_line got = splitchat::parse_params(static_cast<int>(words.size()), argv.data());
    ASSERT_EQ(got.result, c.result);
    if (c.result == verdict::too_few) return;
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.swap_path, c.swap_path);
    if (c.result != verdict::run) return;
    EXPECT_EQ(got.line, c.line);
    EXPECT_EQ(got.rows, c.rows);
    EXPECT_EQ(got.user_name, c.user_name);
    // Nothing was acted on: the swap path names a directory that does not exist.
    struct stat st {};
    // The file name is appended as it stands, so a run case's swap_path must end in a slash.
    EXPECT_NE(::stat((c.swap_path + "ch_swap.krl").c_str(), &st), 0);
}

const std::string forty(40, 'x');

// The last argument turns each name into part of a test's name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    forms, chat_params,
    ::testing::Values(
        params_case{"none", {}, verdict::too_few, 0, 0, 0, "", ""},
        params_case{"five", {"1", "0", "nirgends/", "1", "24"}, verdict::too_few, 0, 0, 0, "", ""},
        params_case{"one_word", {"2", "7", "nirgends/", "3", "24", "Hans"}, verdict::run, 2, 3, 24, "nirgends/", "Hans"},
        params_case{"words_joined",
                    {"1", "0", "nirgends/", "4", "50", "Hans", "Meier"},
                    verdict::run,
                    1,
                    4,
                    50,
                    "nirgends/",
                    "Hans Meier"},
        params_case{"umlaut_in_cp437",
                    {"1", "0", "nirgends/", "1", "1", "J\xc3\xbcrgen"},
                    verdict::run,
                    1,
                    1,
                    1,
                    "nirgends/",
                    "J\x81rgen"},
        // The field holds 40 with the blank behind the last word; the blank goes, so a longer
        // name keeps 39.
        params_case{"name_cut",
                    {"1", "0", "nirgends/", "1", "25", forty, "y"},
                    verdict::run,
                    1,
                    1,
                    25,
                    "nirgends/",
                    forty.substr(0, 39)},
        params_case{"line_0", {"1", "0", "nirgends/", "0", "24", "Hans"}, verdict::usage, 1, 0, 0, "nirgends/", ""},
        params_case{"line_5", {"1", "0", "nirgends/", "5", "24", "Hans"}, verdict::usage, 1, 0, 0, "nirgends/", ""},
        params_case{"rows_0", {"3", "0", "nirgends/", "1", "0", "Hans"}, verdict::usage, 3, 0, 0, "nirgends/", ""},
        params_case{"rows_51", {"1", "0", "nirgends/", "1", "51", "Hans"}, verdict::usage, 1, 0, 0, "nirgends/", ""}),
    [](const ::testing::TestParamInfo<params_case>& i) { return std::string(i.param.name); });

}  // namespace
