// The user file tools' shared run: open, refuse what is no file, the batch loop, the end.
#include "units/conversion/conversion.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "formats/cp437.hpp"
#include "platform/console/console.hpp"
#include "platform/wait_clock/wait_clock.hpp"
#include "units/new_file/new_file.hpp"

namespace conversion {

namespace {

std::string dos_error(std::uint8_t code) { return " (DOS-Fehler " + std::to_string(code) + ")"; }

std::string dos_error_if(dos::status s) { return s.error == short_read ? std::string{} : dos_error(s.error); }

// Messages are written here in UTF-8; paths are code page 437 already.
std::string u(std::string_view utf8) { return cp437::from_utf8(utf8); }

class run_of {
public:
    explicit run_of(const steps& how) : how_(how) {}

    int go();

private:
    int fail(const std::string& line) {
        show_progress();
        if (how_.failures_on_new_line) console::writeln();
        console::writeln(line);
        console::writeln(how_.target + u(" bleibt unverändert."));
        console::flush();
        return 1;
    }

    // Drops what was begun; the target stays as it was.
    int give_up(const std::string& line) {
        dos::close(source_.h);
        new_file::abandon(target_);
        return fail(line);
    }

    int read_failed(dos::status s) { return give_up("Lesefehler in " + how_.source + dos_error_if(s) + "."); }

    // A short count is a full disk.
    bool write_all(const converted& out, int& code) {
        if (out.bytes == 0) return true;
        std::size_t done = 0;
        const dos::status w = dos::write(target_.h, out.data, out.bytes, done);
        if (w.good() && done == out.bytes) return true;
        code = give_up("Schreibfehler in " + how_.target + (w.good() ? u(" (Datenträger voll)") : dos_error(w.error)) +
                       ".");
        return false;
    }

    int end(std::int64_t partial, std::size_t record_size);

    // After each batch: the batch's lines held, and all shown when it is time.
    void progress(std::int64_t first, std::size_t n) {
        if (!how_.progress) return;
        how_.progress(first, n, held_);
        if (!shown_once_ || held_.size() >= progress_held_most ||
            wait_clock::now_ms() - shown_at_ >= progress_interval_ms)
            show_progress();
    }

    void show_progress() {
        if (held_.empty()) return;
        console::writeln_lines(held_);
        held_.clear();
        shown_once_ = true;
        shown_at_ = wait_clock::now_ms();
    }

    const steps& how_;
    source_file source_;
    new_file::replacement target_;
    std::string held_;  // progress lines not shown yet
    bool shown_once_ = false;
    std::int64_t shown_at_ = 0;
};

int run_of::go() {
    const std::string& source = how_.source;
    const std::string& target = how_.target;

    // A FIFO or a device in the file's place would hold the run for ever or never end.
    if (dos::kind_of(source, true) == dos::file_kind::other)
        return fail("Kann " + source + u(" nicht lesen (keine gewöhnliche Datei)."));
    dos::status s = dos::open(source, dos::access_read | dos::share_compat, source_.h);
    if (!s.good()) return fail("Kann " + source + " nicht lesen" + dos_error(s.error) + ".");

    std::int64_t at = 0;
    s = dos::seek(source_.h, 0, dos::from_end, source_.size);
    if (s.good()) s = dos::seek(source_.h, 0, dos::from_start, at);
    if (!s.good()) {
        dos::close(source_.h);
        return fail((how_.size_failure_is_read_error ? "Lesefehler in " + source : "Kann " + source + " nicht lesen") +
                    dos_error(s.error) + ".");
    }

    const std::size_t record_size = how_.record_size(source_);
    const std::int64_t records = source_.size / static_cast<std::int64_t>(record_size);
    const std::int64_t partial = source_.size % static_cast<std::int64_t>(record_size);

    s = new_file::begin(target, target_);
    if (!s.good()) {
        dos::close(source_.h);
        if (target_.other_run) {
            if (how_.failures_on_new_line) console::writeln();
            console::writeln(u("Ein anderer Lauf ersetzt gerade ") + target + u(", dieser Lauf bricht ab."));
            console::flush();
            return 1;
        }
        return fail("Kann " + target + " nicht anlegen" + dos_error(s.error) + ".");
    }
    // Where the target's size is known from the start, its room is taken in one step.
    if (how_.reserve_per_record) dos::reserve(target_.h, records * static_cast<std::int64_t>(how_.reserve_per_record));

    int code = 0;
    if (how_.head && !write_all(how_.head(records), code)) return code;

    for (std::int64_t first = 0; first < records;) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::int64_t>(records - first, static_cast<std::int64_t>(how_.batch_records)));
        const converted out = how_.batch(source_, first, n);
        if (!out.read.good()) return read_failed(out.read);
        if (!write_all(out, code)) return code;
        if (how_.written) how_.written(first, n);
        progress(first, n);
        first += static_cast<std::int64_t>(n);
    }
    show_progress();
    dos::close(source_.h);

    s = new_file::finish(target_);
    if (!s.good()) return fail("Kann " + target + " nicht ersetzen" + dos_error(s.error) + ".");
    return end(partial, record_size);
}

int run_of::end(std::int64_t partial, std::size_t record_size) {
    if (how_.finished) how_.finished();
    if (!partial) {
        console::flush();
        return 0;
    }
    if (how_.partial == partial_record::lost_user) {
        // The last record was cut short, so the user behind it could not be carried over.
        console::writeln(u("Unvollständiger letzter Datensatz (") + std::to_string(partial) + " von " +
                         std::to_string(record_size) + " Bytes) in " + how_.source + u(" nicht übernommen."));
        console::flush();
        return 1;
    }
    // What is left after the last whole record is no user: it is left out, and the run is a
    // normal one. The sysop learns of it beside the screen.
    console::flush();
    std::fprintf(stderr, "%s: the last %lld bytes of %s are no whole user record (%zu bytes); left out\n",
                 how_.program.c_str(), static_cast<long long>(partial), cp437::to_utf8_text(how_.source).c_str(),
                 record_size);
    return 0;
}

}  // namespace

int run(const steps& how) { return run_of(how).go(); }

}  // namespace conversion
