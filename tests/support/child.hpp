// A built program started as a process of its own, which the test talks to and watches while
// it runs, and which never outlives the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class child {
public:
    // Starts program (a path, or a name in ORBIT_BIN) with the arguments, the settings added to
    // the test's own environment and, when given, in the working directory cwd. Its standard
    // input is a pipe the test writes (write_input, close_input), or the file input_file.
    // Standard output and error go to one pipe that the test reads when it wants to; until it
    // does, a long output blocks the child. With error_file, standard error goes to that file
    // (made anew) instead, for a test that tells what the program says on which of the two.
    child(const std::string& program, const std::vector<std::string>& args = {},
          const std::map<std::string, std::string>& env = {}, const std::filesystem::path& cwd = {},
          const std::filesystem::path& input_file = {}, const std::filesystem::path& error_file = {});
    // A child still running is killed and reaped.
    ~child();
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    // Whether the program could be started at all (the pipes made, the fork done).
    bool started() const { return pid_ > 0 || exit_code_ >= 0; }
    pid_t pid() const { return pid_; }

    // Writes all of the text to the child's standard input; false when the child took no more.
    bool write_input(std::string_view text);
    void close_input();

    // Reads what the child writes until the text has appeared (or `done` holds for all that was
    // read) or the limit, a guard against a hang, has passed; tells which.
    bool read_until(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60));
    bool read_until(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

    // Whether the process is still there (not ended, or ended but not yet reaped by us).
    bool running();
    // Reads the rest of the output and waits for the end; the exit code or 128 + signal. A child
    // that is not done within the limit is killed (and then answers 128 + 9).
    int finish(std::chrono::milliseconds limit = std::chrono::minutes(5));
    void kill(int sig);

    const std::string& output() const { return output_; }
    long max_rss_kb() const { return max_rss_kb_; }

private:
    bool read_some(int timeout_ms);
    void record(int status, long max_rss_kb);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int exit_code_ = -1;
    long max_rss_kb_ = 0;
    std::string output_;
};

// A process number that no process has any more: a child that has ended and been reaped.
long dead_pid();

}  // namespace test_support
