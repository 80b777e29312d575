// Runs a built program on a pseudo-terminal of its own, as a sysop's terminal would hold it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.hpp"

namespace pty_testing {

struct pty_run {
    std::string program;  // a path
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // set on top of the test's own environment
    std::filesystem::path cwd;
    int rows = 25, columns = 80;
    // Answers typed once the output so far holds the text (matched as UTF-8), in order; each is
    // followed by Enter.
    std::vector<std::pair<std::string, std::string>> dialogue;
    // Called with the output so far whenever more arrives; returning a non-empty string types it.
    std::function<std::string(const std::string&)> on_output;
    std::chrono::seconds timeout{60};
    // Standard output and error go to a pipe instead; the keyboard is still the terminal.
    bool output_to_pipe = false;
    // Limits for the child, 0 for none.
    unsigned long long address_space_limit = 0;
};

struct pty_result {
    int exit_code = -1;           // exit code, 128 + signal, -1 when it did not end in time
    std::string output;           // every byte the program wrote to the terminal (or the pipe)
    bool modes_restored = false;  // the terminal's modes at the end are those it was handed
};

pty_result run(const pty_run& r);

// The text of the output with escape sequences left out, for finding lines in it.
using test_support::without_sequences;

#ifdef GEN_USERS
// A box whose mail directory holds `count` users of the old layout (users.bak), and acctmig set
// to convert them on a terminal; empty when the users could not be made.
inline std::optional<pty_run> acctmig_on(const test_support::temp_dir& d, int count) {
    std::filesystem::create_directory(d / "mail");
    if (test_support::run_program(GEN_USERS, {(d / "mail" / "users.bak").string(), std::to_string(count)}).exit_code !=
        0)
        return std::nullopt;
    pty_run run;
    run.program = test_support::bin_path("acctmig");
    run.env = {{"ORBIT_DRIVE_F", d.str()}};
    return run;
}
#endif

}  // namespace pty_testing
