// Helpers the tests share: temporary directories, files as bytes, running the built programs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_support {

// A fresh directory under the system's temporary directory, removed again with the object.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p);
std::string read_text(const std::filesystem::path& p);
void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes);
void write_text(const std::filesystem::path& p, const std::string& text);

struct run_result {
    int exit_code = -1;  // the exit code, or 128 + signal
    std::string out;     // standard output
    std::string err;     // standard error
};

// Runs a built program (a name in ORBIT_BIN, or a path) with the arguments, the text on its
// standard input, extra environment settings and a working directory. Waits for its end.
run_result run_program(const std::string& program, const std::vector<std::string>& args, const std::string& input = {},
                       const std::map<std::string, std::string>& env = {}, const std::filesystem::path& cwd = {});

std::string bin_path(const std::string& program);

// The kernel stand-in's program name, as it is built and installed.
inline constexpr const char* kernel_program = "orbit-kernel";

// Asks `done` every few milliseconds until it holds; false when timeout_ms passed first (a
// guard against a hang: the wait is for the event, never for a time).
bool wait_until(const std::function<bool()>& done, int timeout_ms = 60000);

// Whether a tool (tmux, socat) is on PATH.
bool have_tool(const std::string& name);

// Lets a child's LD_PRELOAD come first: a sanitizer build otherwise refuses to start when its
// runtime is not the first library (the child's other ASAN_OPTIONS are kept).
void allow_preload(std::map<std::string, std::string>& env);

// What a screen shows of a terminal stream as text: the stream without its escape sequences
// (CSI sequences whole, any other ESC with the one byte after it, as ESC D).
std::string without_sequences(const std::string& stream);

}  // namespace test_support
