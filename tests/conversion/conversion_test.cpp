// The record conversion run with steps of its own: records turned into the target batch by
// batch behind its head, a cut-short last record read as the caller says, failures that leave
// the target as it was.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/cp437.hpp"
#include "platform/console/console.hpp"
#include "platform/wait_clock/wait_clock.hpp"
#include "tests/support/test_support.hpp"
#include "units/conversion/conversion.hpp"

namespace {

using test_support::read_text;
using test_support::temp_dir;
using test_support::write_text;

// What the screen shows, its rows joined: a line longer than the screen is wide runs on into
// the next row, a shorter one ends with its row.
std::string screen_text() {
    std::string all;
    for (int row = 1; row <= console::screen_rows(); ++row) {
        std::string r = console::row_text(row);
        const bool full = r.find_last_not_of(' ') == r.size() - 1;
        while (!r.empty() && r.back() == ' ') r.pop_back();
        if (r.empty()) continue;
        all += r;
        if (!full) all += "\n";
    }
    return all;
}

// Records of four bytes, each written upper-cased behind the head "HD".
struct upper_case {
    conversion::steps how;
    std::string buffer;
    std::vector<std::int64_t> batches_written;
    bool fail_second_batch = false;

    upper_case(const std::string& source, const std::string& target, conversion::partial_record partial) {
        how.program = "probe";
        how.source = source;
        how.target = target;
        how.partial = partial;
        how.batch_records = 2;
        how.record_size = [](const conversion::source_file&) { return std::size_t{4}; };
        how.head = [](std::int64_t) { return conversion::converted{{}, "HD", 2}; };
        how.batch = [this](const conversion::source_file& f, std::int64_t first, std::size_t n) {
            conversion::converted out;
            if (fail_second_batch && first > 0) {
                out.read.error = conversion::short_read;
                return out;
            }
            buffer.assign(n * 4, '\0');
            std::size_t got = 0;
            out.read = dos::read(f.h, buffer.data(), buffer.size(), got);
            for (char& c : buffer) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            out.data = buffer.data();
            out.bytes = buffer.size();
            return out;
        };
        how.written = [this](std::int64_t first, std::size_t) { batches_written.push_back(first); };
    }
};

class conversion_run : public ::testing::Test {
protected:
    void SetUp() override {
        console::reset();
        console::detach_from_stdio();  // the screen is the model only; the test reads it
        source = (dir / "SOURCE.DAT").string();
        target = (dir / "TARGET.DAT").string();
    }
    void TearDown() override { console::reset(); }
    temp_dir dir;
    std::string source, target;
};

TEST_F(conversion_run, a_cut_short_last_record_means_what_the_caller_says) {
    struct row {
        const char* what;
        conversion::partial_record partial;
        int exit_code;
        std::string screen;  // UTF-8
        std::string note;
    };
    for (const row& r : std::vector<row>{
             {"a lost user", conversion::partial_record::lost_user, 1,
              "Unvollständiger letzter Datensatz (3 von 4 Bytes) in SOURCE nicht übernommen.\n", ""},
             {"a normal end", conversion::partial_record::normal_end, 0, "",
              "probe: the last 3 bytes of SOURCE are no whole user record (4 bytes); left out\n"},
         }) {
        SCOPED_TRACE(r.what);
        console::reset();
        console::detach_from_stdio();
        write_text(source, "abcdefghijklmnopqrs");  // four whole records and three bytes
        write_text(target, "old");
        upper_case c(source, target, r.partial);
        testing::internal::CaptureStderr();
        const int code = conversion::run(c.how);
        const std::string note = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, r.exit_code);
        EXPECT_EQ(read_text(target), "HDABCDEFGHIJKLMNOP");
        EXPECT_EQ(c.batches_written, (std::vector<std::int64_t>{0, 2}));
        std::string screen = r.screen;
        if (!screen.empty()) screen.replace(screen.find("SOURCE"), 6, source);
        EXPECT_EQ(screen_text(), cp437::from_utf8(screen));
        std::string want_note = r.note;
        if (!want_note.empty()) want_note.replace(want_note.find("SOURCE"), 6, source);
        EXPECT_EQ(note, want_note);
    }
}

TEST_F(conversion_run, whole_records_end_normally_for_either_choice) {
    for (auto partial : {conversion::partial_record::lost_user, conversion::partial_record::normal_end}) {
        write_text(source, "abcdefgh");
        upper_case c(source, target, partial);
        EXPECT_EQ(conversion::run(c.how), 0);
        EXPECT_EQ(read_text(target), "HDABCDEFGH");
    }
}

TEST_F(conversion_run, a_failed_read_leaves_the_target_as_it_was) {
    write_text(source, "abcdefghijklmnop");
    write_text(target, "old");
    upper_case c(source, target, conversion::partial_record::normal_end);
    c.fail_second_batch = true;
    EXPECT_EQ(conversion::run(c.how), 1);
    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(c.batches_written, (std::vector<std::int64_t>{0}));
    EXPECT_EQ(screen_text(), cp437::from_utf8("Lesefehler in " + source + ".\n" + target + " bleibt unverändert.\n"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator{}), 2)
        << "no scratch file left";
}

TEST_F(conversion_run, a_source_that_is_missing_is_reported_before_anything_is_made) {
    write_text(target, "old");
    upper_case c(source, target, conversion::partial_record::lost_user);
    c.how.failures_on_new_line = true;
    EXPECT_EQ(conversion::run(c.how), 1);
    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(screen_text(),
              cp437::from_utf8("Kann " + source + " nicht lesen (DOS-Fehler 2).\n" + target + " bleibt unverändert.\n"));
}

// The progress lines of batches done within one interval reach the screen together: the first
// batch's at once, the next ones when a batch ends an interval after the last showing, the rest
// before the run ends or reports a failure. The clock is held; each batch takes 40 ms of it.
class progress_run : public conversion_run {
protected:
    void SetUp() override {
        conversion_run::SetUp();
        wait_clock::use_manual(0);
    }
    void TearDown() override {
        wait_clock::use_real();
        conversion_run::TearDown();
    }

    // What the screen showed as each batch began, and the lines "Satz N" for the records.
    std::vector<std::string> seen;
    void watch(upper_case& c) {
        auto convert = c.how.batch;
        c.how.batch = [this, convert](const conversion::source_file& f, std::int64_t first, std::size_t n) {
            seen.push_back(screen_text());
            wait_clock::advance_ms(40);
            return convert(f, first, n);
        };
        c.how.progress = [](std::int64_t first, std::size_t n, std::string& lines) {
            for (std::size_t i = 1; i <= n; ++i) lines += "Satz " + std::to_string(first + i) + "\n";
        };
    }
    static std::string records(int from, int to) {
        std::string text;
        for (int i = from; i <= to; ++i) text += "Satz " + std::to_string(i) + "\n";
        return text;
    }
};

TEST_F(progress_run, lines_of_one_interval_are_shown_together) {
    write_text(source, std::string(40, 'a'));  // ten records, five batches
    upper_case c(source, target, conversion::partial_record::lost_user);
    watch(c);
    EXPECT_EQ(conversion::run(c.how), 0);
    // Shown after the first batch (40 ms), then after the fourth (160 ms), then at the end.
    EXPECT_EQ(seen, (std::vector<std::string>{"", records(1, 2), records(1, 2), records(1, 2), records(1, 8)}));
    EXPECT_EQ(screen_text(), records(1, 10));
    EXPECT_EQ(read_text(target), "HD" + std::string(40, 'A'));
}

TEST_F(progress_run, held_lines_come_before_a_failure_is_reported) {
    write_text(source, std::string(24, 'a'));
    write_text(target, "old");
    upper_case c(source, target, conversion::partial_record::lost_user);
    watch(c);
    // The third batch fails to read; the second's lines were held.
    auto convert = c.how.batch;
    c.how.batch = [convert](const conversion::source_file& f, std::int64_t first, std::size_t n) {
        conversion::converted out = convert(f, first, n);
        if (first == 4) out.read.error = conversion::short_read;
        return out;
    };
    EXPECT_EQ(conversion::run(c.how), 1);
    EXPECT_EQ(screen_text(),
              cp437::from_utf8(records(1, 4) + "Lesefehler in " + source + ".\n" + target + " bleibt unverändert.\n"));
    EXPECT_EQ(read_text(target), "old");
}

// However fast the batches come, no more than a bound is held: the lines then go out at once.
TEST_F(progress_run, no_more_than_a_bound_is_held) {
    write_text(source, std::string(40, 'a'));
    upper_case c(source, target, conversion::partial_record::lost_user);
    c.how.batch = [this, convert = c.how.batch](const conversion::source_file& f, std::int64_t first, std::size_t n) {
        seen.push_back(screen_text());  // the clock stands still
        return convert(f, first, n);
    };
    // Each record's line a third of the bound, its letter its own: a, b, c ...
    c.how.progress = [](std::int64_t first, std::size_t n, std::string& lines) {
        for (std::size_t i = 0; i < n; ++i)
            lines += std::string(conversion::progress_held_most / 3, static_cast<char>('a' + first + i)) + "\n";
    };
    EXPECT_EQ(conversion::run(c.how), 0);
    // The screen's last row shows the last record shown: the second after batch one, the sixth
    // once batches two and three held more than the bound, the tenth at the end.
    ASSERT_EQ(seen.size(), 5u);
    const auto last_letter = [](const std::string& screen) {
        return screen.size() < 2 ? ' ' : screen[screen.size() - 2];
    };
    EXPECT_EQ(last_letter(seen[2]), 'b');
    EXPECT_EQ(last_letter(seen[3]), 'f');
    EXPECT_EQ(last_letter(seen[4]), 'f');
    EXPECT_EQ(last_letter(screen_text()), 'j');
}

}  // namespace
