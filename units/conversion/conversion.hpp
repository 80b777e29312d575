// A file of fixed-size records read batch by batch and turned into a new file put in place whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/dos/dos.hpp"

namespace conversion {

// What it means when the source ends in the middle of a record:
//   lost_user   a user could not be carried over: the screen says so and the run fails (exit 1),
//               though the target with every whole record is in place;
//   normal_end  what lies behind the last whole record is no user: a note on standard error,
//               and the run is a normal one (exit 0).
enum class partial_record { lost_user, normal_end };

// The source as the steps see it: open for reading, and its size in bytes.
struct source_file {
    dos::handle h = 0;
    std::int64_t size = 0;
};

// Marks a read that came back short (the file shrank under us); no DOS call answers with it.
constexpr std::uint8_t short_read = 0xFF;

// Progress lines are held and shown together: at once after the first batch, then when a batch
// ends this long after the last showing or with this much held, and always before anything else
// the run reports and before the target is put in place. A screen shows a few hundred lines a
// second at most that a reader could follow; what is held at once stays bounded.
constexpr std::int64_t progress_interval_ms = 100;
constexpr std::size_t progress_held_most = std::size_t{1} << 20;

// One batch made ready for the target: the bytes to write, or the read that failed.
struct converted {
    dos::status read;
    const void* data = nullptr;
    std::size_t bytes = 0;
};

// What a conversion does at each step; the skeleton opens and refuses, loops, writes, reports
// and ends. Paths are DOS paths in code page 437.
struct steps {
    std::string program;  // names the notes on standard error
    std::string source;
    std::string target;
    partial_record partial = partial_record::lost_user;
    // The screen's line is still open when a failure is reported (the exporter's dots run on
    // one line), so the report starts with a line break.
    bool failures_on_new_line = false;
    // Whether a source whose size cannot be learned is reported as a read error ("Lesefehler
    // in") or as a source that cannot be read ("Kann ... nicht lesen").
    bool size_failure_is_read_error = false;
    std::size_t batch_records = 1;
    // Room the target takes per record, claimed in one step before the loop; 0 claims none.
    std::size_t reserve_per_record = 0;

    // The size of one source record; it may read the file to choose a layout, and leaves the
    // file at its start.
    std::function<std::size_t(const source_file&)> record_size;
    // What the target holds before its records, for the given number of records (may be none).
    std::function<converted(std::int64_t records)> head;
    // Records first .. first + n - 1 of the source, converted. Each call follows the one
    // before, so a step may read sequentially.
    std::function<converted(const source_file&, std::int64_t first, std::size_t n)> batch;
    // The n records from first on are in the target.
    std::function<void(std::int64_t first, std::size_t n)> written;
    // The progress lines of the n records from first on, which are in the target (after
    // written): appended to `lines` in code page 437, each ended by LF, and shown as said above.
    std::function<void(std::int64_t first, std::size_t n, std::string& lines)> progress;
    // The target is in place; runs before a partial record is reported.
    std::function<void()> finished;
};

// The whole run; answers the exit code: 0, or 1 when a failure was reported (the target then
// stays as it was) or a user was lost.
int run(const steps& how);

}  // namespace conversion
