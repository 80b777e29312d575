// The catalogue update: files.dat checked once, then per file a copy and one appended entry.
#include <cstdint>
#include <string>

#include "formats/files.hpp"
#include "platform/console/console.hpp"
#include "platform/dos/dos.hpp"
#include "units/importer/importer.hpp"
#include "units/my_dos/my_dos.hpp"

namespace importer {

namespace {

// The catalogue is opened as the mailbox's runtime opened it: read/write, compatibility mode.
constexpr std::uint8_t catalogue_mode = dos::access_read_write | dos::share_compat;

std::string catalogue_path(std::string_view dir) { return std::string(dir) + "files.dat"; }

void say_error(std::uint8_t code, std::string_view utf8_end) {
    say(" (Fehler ");
    say(my_dos::int2str(code));
    say_line(utf8_end);
}

void cannot_open(const std::string& path, std::uint8_t code) {
    say("Kann ");
    show(path);
    say(" nicht öffnen");
    say_error(code, ") !");
}

// The catalogue is opened once and kept open for the run, but held only while an entry is made:
// between entries it is let go, so every other line finds it as if it were closed, and each
// entry claims it again as the open claimed it (read/write, compatibility mode). The update
// lock, taken on this open before the claim, keeps every other run of ours out from the reading
// of `files` to the last byte written, so two imports into one catalogue never both append behind
// the same count; the mailbox's own opens do not see the lock. Letting go gives up both.
bool open_catalogue_file(const std::string& path) {
    const dos::status s = dos::open(path, catalogue_mode, state.catalogue);
    if (!s.good()) {
        cannot_open(path, s.error);
        return false;
    }
    state.catalogue_open = true;
    dos::let_go(state.catalogue);
    return true;
}

// Gives the catalogue up until the next entry.
void release_catalogue() {
    if (state.catalogue_open) dos::let_go(state.catalogue);
}

// Claims the catalogue for an update, reads `files` and checks that the length agrees with it;
// says what went wrong.
bool claim_catalogue(const std::string& path, std::uint16_t& files, std::int64_t& size) {
    bool told = false;
    // A file system that gave a file another identity on every look would never let the loop
    // end; no repair replaces a catalogue that often.
    for (unsigned tries = 0;; ++tries) {
        if (tries == 1000) {
            cannot_open(path, dos::access_denied);
            return false;
        }
        if (!state.catalogue_open && !open_catalogue_file(path)) return false;
        dos::status s = dos::lock_for_update(state.catalogue, path, false);
        if (s.held) {
            // Another import is adding to this catalogue; its copy may take a while.
            if (!told) {
                say("Warte auf einen anderen Lauf, der ");
                show(path);
                say_line(" ergänzt...");
                show_now();
                told = true;
            }
            s = dos::lock_for_update(state.catalogue, path);
        }
        if (!s.good()) {
            cannot_open(path, s.error);
            return false;
        }
        // A repair may have replaced the catalogue whole while it was let go or while the lock
        // was waited for (it writes it beside and renames it into place, under this lock or
        // before taking it): entries appended through this handle would go to the old file,
        // which no longer has a name, and be lost. The lock held now keeps the name on this
        // file from here on; the size comes from the same look.
        s = dos::hold_again(state.catalogue, &size);
        if (s.error == dos::file_not_found) {
            close_catalogue();
            continue;
        }
        if (!s.good()) {
            // Another line holds it in a sharing mode: the update's open fails, as the
            // mailbox's runtime would have failed it.
            cannot_open(path, s.error);
            return false;
        }
        break;
    }
    formats::le16 count{};
    std::size_t got = 0;
    // The size comes from the look above, taken under the lock: nothing appends meanwhile.
    if (size < std::int64_t(sizeof(formats::head_typ)) ||
        !dos::read_at(state.catalogue, 0, &count, sizeof count, got).good() || got != sizeof count) {
        // Entries appended behind a missing header would never be found by the mailbox.
        show(path);
        say_line(" ist keine files.dat: kürzer als ihr Kopf !");
        return false;
    }
    files = count;
    const auto expected = static_cast<std::int64_t>(formats::datei_offset(files));
    if (size != expected) {
        // An entry behind a count that does not name it (a run killed between the two writes)
        // would push every later entry out of the mailbox's sight; the sysop repairs it first.
        show(path);
        say(" passt nicht zu ihrer Anzahl: ");
        say(my_dos::int2str(files));
        say(" Einträge, aber ");
        say(std::to_string(size));
        say(" Bytes (erwartet ");
        say(std::to_string(expected));
        say_line(") !");
        say_line("Bitte erst die files.dat reparieren, Import abgebrochen !");
        return false;
    }
    return true;
}

// The catalogue held for one entry, and let go again however the entry ends.
struct catalogue_claim {
    ~catalogue_claim() { release_catalogue(); }
};

}  // namespace

void close_catalogue() {
    if (state.catalogue_open) dos::close(state.catalogue);
    state.catalogue_open = false;
}

bool check_catalogue() {
    const std::string path = catalogue_path(state.catalogue_dir);
    // The update lock refuses a file that is no plain file anyway; the first look says why.
    const dos::file_kind kind = dos::kind_of(path, true);
    if (kind != dos::file_kind::regular && kind != dos::file_kind::missing) {
        // A FIFO or a device would hold the run for ever or never end.
        show(path);
        say_line(" ist keine gewöhnliche Datei !");
        return false;
    }
    close_catalogue();
    std::uint16_t files = 0;
    std::int64_t size = 0;
    catalogue_claim claim;
    if (!claim_catalogue(path, files, size)) return false;
    // Scratch files of killed runs would only take room; a live run's are left alone.
    dos::clear_dead_scratch(state.catalogue_dir);
    return true;
}

outcome register_file(std::string_view source_path, std::string_view catalogue_dir, const formats::datei_typ& e,
                      dos::handle source) {
    const std::string path = catalogue_path(catalogue_dir);
    std::uint16_t files = 0;
    std::int64_t end = 0;
    // The catalogue is claimed, and held against our other runs, before the copy: a file is never
    // copied in that could not be registered, and the count read now is the one raised.
    catalogue_claim claim;
    if (!claim_catalogue(path, files, end)) return outcome::fatal;
    if (files == 0xFFFF) {
        show(path);
        say(" hat schon 65535 Einträge, ");
        show(e.name.str());
        say_line(" wird nicht registriert !");
        return outcome::fatal;
    }

    // The entry's size was measured on the open it is copied from: that many bytes are the file.
    my_dos::copy_open_file(source, source_path, catalogue_dir, static_cast<std::int32_t>(e.file_size));
    if (my_dos::io != 0) {
        say("Kopieren von ");
        show(e.name.str());
        say(" fehlgeschlagen");
        say_error(my_dos::io, "), Datei wird nicht registriert !");
        return outcome::skipped;
    }

    // The end found under the update lock is the end still: only runs that hold the lock append.
    std::int64_t pos = 0;
    std::size_t put = 0;
    dos::status s = dos::write_at(state.catalogue, end, formats::bytes_of(e), sizeof e, put);
    if (s.good() && put != sizeof e) s.error = dos::disk_full;
    if (!s.good()) {
        // What part of the entry did arrive is cut off again: the catalogue stays as it was.
        if (dos::seek(state.catalogue, end, dos::from_start, pos).good()) dos::write(state.catalogue, nullptr, 0, put);
        say("Eintrag für ");
        show(e.name.str());
        say(" kann nicht geschrieben werden");
        say_error(s.error, ") !");
        return outcome::fatal;
    }
    formats::le16 count{};
    count = static_cast<std::uint16_t>(files + 1);
    s = dos::write_at(state.catalogue, 0, &count, sizeof count, put);
    if (s.good() && put != sizeof count) s.error = dos::disk_full;
    if (!s.good()) {
        say("Anzahl in ");
        show(path);
        say(" kann nicht erhöht werden");
        say_error(s.error, ") !");
        return outcome::fatal;
    }
    return outcome::registered;
}

}  // namespace importer
