// The user file converter: takes users.bak record by record and writes the new users.dat.
#include "acctmig/converter.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <memory>
#include <string_view>

#include "units/new_file/new_file.hpp"
#include "formats/cp437.hpp"
#include "platform/console/console.hpp"
#include "platform/dos/dos.hpp"

namespace acctmig {

namespace {

// New records go out in batches of whole records: about a megabyte per call keeps the
// conversion close to the speed of the disk.
constexpr std::size_t batch_records = 128;

// Of an old record the mapping takes the first 570 bytes and 50 near its end. The 27 KB of board
// names and tags between them are passed over instead of copied, which makes the conversion
// several times cheaper than reading the whole file.
constexpr std::size_t head_end = offsetof(formats::ouser_typ, mail);
constexpr std::size_t tail_at = offsetof(formats::ouser_typ, batch);
constexpr std::size_t tail_end = offsetof(formats::ouser_typ, temp);
constexpr std::size_t old_size = sizeof(formats::ouser_typ);
// Only the 1024 bytes of scratch space lie between one record's tail and the next one's head,
// so one read takes both: a record costs one positioned read.
constexpr std::size_t span = old_size - tail_at + head_end;

// Marks a read that came back short; no DOS call answers with it.
constexpr std::uint8_t short_read = 0xFF;

dos::status read_exactly(dos::handle f, std::uint8_t* to, std::size_t count) {
    std::size_t got = 0;
    dos::status s = dos::read(f, to, count, got);
    if (s.good() && got != count) s.error = short_read;
    return s;
}

// Reads the tail of record `index` into old and, unless it is the last, the head of the record
// after it into the window, with one positioned read. The head of the first record is read
// before. A short read (the file shrank under us) answers a failure without a DOS error code.
dos::status read_tail_and_next_head(dos::handle f, std::int64_t index, bool last, formats::ouser_typ& old,
                                    std::uint8_t* window) {
    const std::int64_t at = index * static_cast<std::int64_t>(old_size) + static_cast<std::int64_t>(tail_at);
    const std::size_t count = last ? tail_end - tail_at : span;
    std::size_t got = 0;
    dos::status s = dos::read_at(f, at, window, count, got);
    if (s.good() && got != count) s.error = short_read;
    if (s.good()) std::memcpy(formats::bytes_of(old) + tail_at, window, tail_end - tail_at);
    return s;
}

std::string setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    // A setting comes from the host in UTF-8; DOS paths are CP437.
    if (value && *value) return cp437::from_utf8(value);
    return fallback;
}

std::string dos_error(std::uint8_t code) { return " (DOS-Fehler " + std::to_string(code) + ")"; }

std::string dos_error_if(dos::status s) { return s.error == short_read ? std::string{} : dos_error(s.error); }

// Messages are written here in UTF-8; paths are code page 437 already.
std::string u(std::string_view utf8) { return cp437::from_utf8(utf8); }

int fail(const std::string& line, const std::string& target) {
    console::writeln(line);
    console::writeln(target + u(" bleibt unverändert."));
    console::flush();
    return 1;
}

}  // namespace

std::string source_path() { return setting("ORBIT_ACCTMIG_SOURCE", default_source); }
std::string target_path() { return setting("ORBIT_ACCTMIG_TARGET", default_target); }

namespace {

// The fields that carry over or take a fixed value. The scan state and the tags stay as they
// are: a fresh record holds them cleared.
void carry_over(const formats::ouser_typ& old, formats::nuser_typ& now) {
    now.vname = old.vname;
    now.nname = old.nname;
    now.syno = old.syno;
    now.strasse = old.strasse;
    now.ort = old.ort;
    now.telefon = old.telefon;
    now.geburtstag = old.geburtstag;
    now.passwort = old.passwort;
    now.downloadlimit = old.downloadlimit;
    now.level = old.level;
    now.flags = old.flags;
    now.download = old.download;
    now.upload = old.upload;
    now.anrufe = old.anrufe;
    now.user_seit = old.user_seit;
    now.lastcall = old.lastcall;
    now.rechner = old.rechner;
    now.cursor = old.cursor;
    now.zeilen = old.zeilen;
    now.hack = 0;
    now.ak_area_nummer = 1;
    now.batch = old.batch;
    now.box_info = old.box_info;
    now.emulation = old.emulation;
}

}  // namespace

void convert(const formats::ouser_typ& old, formats::nuser_typ& now) {
    carry_over(old, now);
    std::memset(&now.mail, 0, sizeof now.mail);
    std::memset(&now.tag, 0, sizeof now.tag);
}

int run() {
    const std::string source = source_path();
    const std::string target = target_path();

    // A FIFO or a device in the file's place would hold the run for ever or never end.
    if (dos::kind_of(source, true) == dos::file_kind::other)
        return fail("Kann " + source + u(" nicht lesen (keine gewöhnliche Datei)."), target);
    dos::handle f1 = 0;
    dos::status s = dos::open(source, dos::access_read | dos::share_compat, f1);
    if (!s.good()) return fail("Kann " + source + " nicht lesen" + dos_error(s.error) + ".", target);

    swap_in::new_file f2;
    s = swap_in::begin(target, f2);
    if (!s.good()) {
        dos::close(f1);
        if (f2.other_run) {
            console::writeln(u("Ein anderer Lauf ersetzt gerade ") + target + u(", dieser Lauf bricht ab."));
            console::flush();
            return 1;
        }
        return fail("Kann " + target + " nicht anlegen" + dos_error(s.error) + ".", target);
    }

    std::int64_t size = 0, at = 0;
    s = dos::seek(f1, 0, dos::from_end, size);
    if (s.good()) s = dos::seek(f1, 0, dos::from_start, at);
    if (!s.good()) {
        dos::close(f1);
        swap_in::abandon(f2);
        return fail("Lesefehler in " + source + dos_error(s.error) + ".", target);
    }
    const std::int64_t users = size / static_cast<std::int64_t>(old_size);
    const std::int64_t partial = size % static_cast<std::int64_t>(old_size);
    // The new file's size is known from the start: its room is taken in one step.
    dos::reserve(f2.h, users * static_cast<std::int64_t>(sizeof(formats::nuser_typ)));

    auto old = std::make_unique<formats::ouser_typ>();
    auto now = std::make_unique<formats::nuser_typ[]>(batch_records);
    std::memset(formats::bytes_of(now[0]), 0, batch_records * sizeof(formats::nuser_typ));
    std::uint8_t window[span];
    if (users > 0) s = read_exactly(f1, formats::bytes_of(*old), head_end);
    std::uint32_t nr = 0;
    std::int64_t index = 0;
    std::vector<std::string> batch_lines;
    for (std::int64_t left = users; left > 0 && s.good();) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, batch_records));
        for (std::size_t i = 0; i < n && s.good(); ++i, ++index) {
            s = read_tail_and_next_head(f1, index, index + 1 == users, *old, window);
            if (!s.good()) break;
            // The batch's records were made cleared and only carry_over writes them: nine tenths
            // of a record (scan state and tags) need no clearing again.
            carry_over(*old, now[i]);
            if (index + 1 < users) std::memcpy(formats::bytes_of(*old), window + (old_size - tail_at), head_end);
        }
        if (!s.good()) break;
        std::size_t written = 0;
        const std::size_t want = n * sizeof(formats::nuser_typ);
        s = dos::write(f2.h, now.get(), want, written);
        if (!s.good() || written != want) {
            dos::close(f1);
            swap_in::abandon(f2);
            return fail("Schreibfehler in " + target + (s.good() ? u(" (Datenträger voll)") : dos_error(s.error)) + ".",
                        target);
        }
        // The batch's users are done at one moment, so their lines go to the screen together.
        batch_lines.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            batch_lines[i].assign("Bearbeite User Nr.: ");
            batch_lines[i] += std::to_string(++nr);
        }
        console::writeln_batch(batch_lines);
        left -= static_cast<std::int64_t>(n);
    }
    if (!s.good()) {
        dos::close(f1);
        swap_in::abandon(f2);
        return fail("Lesefehler in " + source + dos_error_if(s) + ".", target);
    }
    dos::close(f1);

    s = swap_in::finish(f2);
    if (!s.good()) return fail("Kann " + target + " nicht ersetzen" + dos_error(s.error) + ".", target);

    if (partial) {
        // The last record was cut short, so the user behind it could not be carried over.
        console::writeln(u("Unvollständiger letzter Datensatz (") + std::to_string(partial) + " von " +
                         std::to_string(sizeof(formats::ouser_typ)) + " Bytes) in " + source +
                         u(" nicht übernommen."));
        console::flush();
        return 1;
    }
    console::flush();
    return 0;
}

}  // namespace acctmig
