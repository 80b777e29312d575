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

}  // namespace
