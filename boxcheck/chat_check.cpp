// The chat's swap file: its size, each record's fields, and lines said to chat with no copy alive.
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "boxcheck/boxcheck.hpp"
#include "boxcheck/marks.hpp"
#include "formats/swap.hpp"
#include "platform/dos/dos.hpp"

namespace boxcheck {

namespace {

using formats::swap_typ;

std::string dos_error(std::uint8_t code) { return " (DOS-Fehler " + num(code) + ")"; }

// Opens the swap file. When nobody else holds it, it is held deny-all for the whole check (a
// copy that starts meanwhile waits, as it waits for the setup); otherwise it is opened beside
// the running copies, as they share it, and only copies that hold their line's lock can be
// judged (see marks.hpp).
struct swap_open {
    dos::handle h = 0;
    bool open = false;
    bool writable = false;
    marks::swap_users users;
    ~swap_open() {
        if (open) dos::close(h);
    }
};

dos::status open_swap(const std::string& path, swap_open& f) {
    dos::status s = dos::open(path, dos::access_read_write | dos::share_deny_all, f.h);
    if (s.good()) {
        f.writable = true;
    } else if (!s.held) {
        // A read-only file: it can still be looked at, and nobody holds it when deny-all is had.
        s = dos::open(path, dos::access_read | dos::share_deny_all, f.h);
    }
    if (!s.good() && s.held) {
        // Beside running copies, as they share it themselves: a dead copy's records can then be
        // mended while the others chat on.
        f.users.held_by_others = true;
        s = dos::open(path, dos::access_read_write | dos::share_deny_none, f.h);
        if (s.good()) f.writable = true;
        else s = dos::open(path, dos::access_read | dos::share_deny_none, f.h);
    }
    f.open = s.good();
    if (f.open) f.users.locked = [h = f.h](std::int64_t at) { return dos::byte_locked(h, at); };
    return s;
}

std::string record_where(std::uint8_t w, std::uint8_t r) {
    return "Satz von Zeile " + num(w) + u(" für Zeile ") + num(r) + " (Offset " + num(formats::swap_position(w, r)) +
           ")";
}

}  // namespace

bool check_swap_file(const directory& d) {
    const std::string name = d.file("CH_SWAP.KRL");
    if (name.empty()) return false;
    const std::string path = d.join(name);
    checking(path);
    swap_open f;
    if (dos::status s = open_swap(path, f); !s.good()) {
        finding(path, {}, "lässt sich nicht öffnen" + dos_error(s.error), fix::sysop);
        return true;
    }
    std::int64_t size = 0;
    dos::file_size(f.h, size);
    const char* setup_hint = "splitsetup legt sie neu an, wenn kein Chat läuft";
    if (size < formats::swap_writer_size)
        finding(path, u("Länge ") + num(size),
                "kürzer als die " + num(formats::swap_writer_size) + " Bytes, die splitsetup schreibt", fix::sysop,
                setup_hint);
    if (size > formats::swap_file_size)
        finding(path, u("Länge ") + num(size), "länger als die " + num(formats::swap_file_size) + " Bytes der Matrix",
                fix::sysop, setup_hint);
    if (size % formats::swap_record_size != 0)
        finding(path, "Offset " + num(size / formats::swap_record_size * formats::swap_record_size),
                "unvollständiger Satz am Ende: " + num(size % formats::swap_record_size) + " von " +
                    num(formats::swap_record_size) + " Bytes",
                fix::sysop, setup_hint);

    // Each whole record of the matrix that the file holds.
    auto rec = std::make_unique<swap_typ>();
    struct left_behind {
        std::vector<std::uint8_t> readers;  // records of the line to mark as left
        bool unmarked = false;
    };
    std::array<left_behind, formats::swap_lines + 1> lines{};
    for (std::uint8_t w = 1; w <= formats::swap_lines; ++w)
        for (std::uint8_t r = 1; r <= formats::swap_lines; ++r) {
            const std::int32_t at = formats::swap_position(w, r);
            if (at + formats::swap_record_size > size) continue;
            const std::string where = record_where(w, r);
            bool whole = false;
            // A running copy may be writing the record as it is read; a torn read is read again.
            for (int attempt = 0; attempt < (f.users.held_by_others ? 20 : 1) && !whole; ++attempt) {
                std::size_t done = 0;
                dos::read_at(f.h, at, rec.get(), sizeof *rec, done);
                whole = done == sizeof *rec && (!marks::marked(*rec) || marks::ours(*rec));
            }
            if (rec->name.len > 40)
                finding(path, where, "Längenbyte von name ist " + num(rec->name.len) + ", das Feld fasst 40", fix::sysop,
                        setup_hint);
            if (rec->count > formats::swap_data_size)
                finding(path, where,
                        "count ist " + num(rec->count) + ", das Feld data fasst " + num(formats::swap_data_size),
                        fix::sysop, setup_hint);
            if (rec->state != formats::swap_never && rec->state != formats::swap_left &&
                rec->state != formats::swap_joined)
                finding(path, where, "state ist " + num(rec->state) + ", bekannt sind 0, 2 und 4", fix::sysop,
                        setup_hint);
            if (!whole && marks::marked(*rec)) {
                finding(path, where, "trägt die Marke des Chats, aber ihre Prüfsumme stimmt nicht", fix::sysop,
                        setup_hint);
                continue;
            }
            if (rec->state != formats::swap_joined) continue;
            switch (marks::copy_on_line(f.users, w, *rec)) {
            case marks::verdict::alive: break;
            case marks::verdict::dead: lines[w].readers.push_back(r); break;
            case marks::verdict::unmarked:
                if (!f.users.held_by_others) lines[w].unmarked = true;
                break;
            }
        }

    for (std::uint8_t w = 1; w <= formats::swap_lines; ++w) {
        const std::string where = "Zeile " + num(w);
        if (lines[w].unmarked)
            finding(
                path, where,
                "als im Chat gemeldet (state 4), aber kein Programm hält die Datei offen; ein Satz trägt keine Marke",
                fix::sysop, "ist der Chat beendet, legt splitsetup die Datei neu an");
        if (lines[w].readers.empty()) continue;
        finding(path, where, "als im Chat gemeldet (state 4), aber keine Kopie lebt", fix::repairable,
                "markiert die " + num(static_cast<long long>(lines[w].readers.size())) +
                    (lines[w].readers.size() == 1 ? " Satz" : " Sätze") + " der Zeile als verlassen (state 2)");
        if (!opts.repair) continue;
        if (!f.writable) {
            repair_failed(path, "die Datei ist schreibgeschützt");
            continue;
        }
        // Each record is written whole at its own place, as the copies write them.
        bool good = true;
        for (std::uint8_t r : lines[w].readers) {
            const std::int32_t at = formats::swap_position(w, r);
            std::size_t done = 0;
            dos::status s = dos::read_at(f.h, at, rec.get(), sizeof *rec, done);
            if (!s.good() || done != sizeof *rec) {
                good = false;
                break;
            }
            const swap_typ old = *rec;
            marks::mark_left(*rec);
            s = dos::write_at(f.h, at, rec.get(), sizeof *rec, done);
            if (!s.good() || done != sizeof *rec) {
                // What a short write changed is put back, so the record stays the old one whole.
                if (done > 0) dos::write_at(f.h, at, &old, done, done);
                good = false;
                break;
            }
        }
        if (good)
            repaired(path,
                     "Zeile " + num(w) + " als verlassen markiert (" +
                         num(static_cast<long long>(lines[w].readers.size())) +
                         (lines[w].readers.size() == 1 ? " Satz" : " Sätze") + ", jeder ganz an seinem Platz)",
                     1);
        else repair_failed(path, "ein Satz der Zeile " + num(w) + " ließ sich nicht schreiben");
    }
    return true;
}

}  // namespace boxcheck
