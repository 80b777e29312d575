// What every fuzz target shares: property checks that name what they guard, a scratch directory, quiet output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

// Reports a broken property and ends the run (libFuzzer keeps the input), unless the property
// is named in ORBIT_FUZZ_TOLERATE (a comma-separated list): a known defect that is being mended
// must not keep the rest of a target from being explored meanwhile.
void fail(const char* property, const char* condition, const char* file, int line);

// A directory of this process's own, removed at exit.
const std::string& scratch();

// Standard output goes to /dev/null: the programs' screens would drown the fuzzer's report.
void silence_stdout();

// Whole-file helpers on host paths.
std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);
bool exists(const std::string& path);
void clear_directory(const std::string& path);  // removes what is inside, keeps the directory

// Fills out[0, n) with the pattern over and over (the pattern must not be empty). Copies in
// doubling blocks: filling records tens of kilobytes long byte by byte was most of a run.
void fill_repeating(char* out, std::size_t n, const std::uint8_t* pattern, std::size_t pattern_size);

}  // namespace fuzz

#define FUZZ_CHECK(property, cond)                                      \
    do {                                                                \
        if (!(cond)) ::fuzz::fail(property, #cond, __FILE__, __LINE__); \
    } while (0)
