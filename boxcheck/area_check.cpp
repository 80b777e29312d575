// A file area: files.dat's header, count and entries, and the files the entries list.
#include <cctype>
#include <cstring>
#include <set>
#include <vector>

#include "boxcheck/boxcheck.hpp"
#include "formats/files.hpp"
#include "platform/dos/dos.hpp"
#include "units/new_file/new_file.hpp"

namespace boxcheck {

namespace {

using formats::datei_typ;
using formats::head_typ;

std::string dos_error(std::uint8_t code) { return " (DOS-Fehler " + num(code) + ")"; }

// The catalogue, read whole under the update lock that the importers take for an append, so no
// append of ours is half done while it is read.
struct catalogue {
    dos::handle h = 0;
    bool open = false;
    std::vector<std::uint8_t> bytes;
    // Closes only what was really opened, so the early returns in read_catalogue and
    // check_file_area need no close of their own. The handle stays open as long as the catalogue
    // object lives, which in check_file_area includes the repair at its end.
    ~catalogue() {
        if (open) dos::close(h);
    }
};

dos::status read_catalogue(const std::string& path, catalogue& c) {
    // The mailbox's runtime opened it read/write in compatibility mode, and so do the importers.
    dos::status s = dos::open(path, dos::access_read_write | dos::share_compat, c.h);
    // A catalogue that can't be opened for writing is still worth checking, so reading alone is
    // tried next; only when both opens fail does the caller get the error, that of the second.
    if (!s.good()) s = dos::open(path, dos::access_read | dos::share_compat, c.h);
    if (!s.good()) return s;
    // Set before the size and read calls, so that the destructor closes the handle if one of those
    // fails.
    c.open = true;
    dos::status locked = dos::lock_for_update(c.h, path);
    (void)locked;  // a read-only catalogue is only read; nobody of ours appends to it either
    std::int64_t size = 0;
    if (!(s = dos::file_size(c.h, size)).good()) return s;
    c.bytes.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    if (size > 0 && !(s = dos::read_at(c.h, 0, c.bytes.data(), c.bytes.size(), done)).good()) return s;
    // Cut to what the read delivered, so every later count rests on bytes really read and not on
    // the zeros that resize filled in.
    c.bytes.resize(done);
    return {};
}

// A pstring carries its length in a byte of its own, which can claim more than the N characters
// the field holds. Such an entry is only reported, since the file does not tell the true length.
template <std::size_t N>
void check_length(const std::string& path, const std::string& where, const char* field, const formats::pstring<N>& s) {
    if (s.len > N)
        finding(path, where,
                "Längenbyte von " + std::string(field) + " ist " + num(s.len) + ", das Feld fasst " + num(N),
                fix::sysop);
}

// Writes the catalogue anew with the count set, beside the old one, and puts it in its place.
dos::status write_count(const std::string& path, std::vector<std::uint8_t> bytes, std::uint16_t files) {
    // The bytes come by value, so the count is patched in a private copy; everything behind the
    // header goes out as it was read.
    head_typ h;
    std::memcpy(&h, bytes.data(), sizeof h);
    h.files = files;
    std::memcpy(bytes.data(), &h, sizeof h);
    new_file::replacement f;
    dos::status s = new_file::begin(path, f);
    if (!s.good()) return s;
    std::size_t done = 0;
    s = dos::write(f.h, bytes.data(), bytes.size(), done);
    // A write can report success and still be short. It is turned into an error here, so that a
    // truncated catalogue is abandoned and never takes the old one's place.
    if (s.good() && done != bytes.size()) s.error = dos::disk_full;
    if (!s.good()) {
        new_file::abandon(f);
        return s;
    }
    return new_file::finish(f);
}

}  // namespace

// Returns whether the directory has a catalogue at all, not whether it is sound: true also after
// findings or a failed read.
bool check_file_area(const directory& d) {
    const std::string cat_name = d.file("FILES.DAT");
    if (cat_name.empty()) return false;
    const std::string path = d.join(cat_name);
    checking(path);
    catalogue c;
    if (dos::status s = read_catalogue(path, c); !s.good()) {
        finding(path, {}, "lässt sich nicht lesen" + dos_error(s.error), fix::sysop);
        return true;
    }
    const std::size_t size = c.bytes.size();
    if (size < sizeof(head_typ)) {
        finding(path, u("Länge ") + num(static_cast<long long>(size)),
                "der Kopf ist unvollständig, er hat " + std::to_string(sizeof(head_typ)) + " Bytes", fix::sysop);
        return true;
    }
    head_typ h;
    std::memcpy(&h, c.bytes.data(), sizeof h);
    check_length(path, "Kopf", "flags", h.flags);
    check_length(path, "Kopf", "no_cost_flags", h.no_cost_flags);
    // Whole entries and leftover bytes behind the header: a header, three entries and one more
    // byte give entries 3 and rest 1. The subtraction can't wrap, as shorter files have returned
    // above.
    const std::size_t entries = (size - sizeof h) / sizeof(datei_typ);
    const std::size_t rest = (size - sizeof h) % sizeof(datei_typ);
    bool count_repairable = false;
    if (rest != 0)
        finding(path, "Offset " + num(static_cast<long long>(formats::datei_offset(entries))),
                "unvollständiger Eintrag am Ende: " + num(static_cast<long long>(rest)) + " von " +
                    std::to_string(sizeof(datei_typ)) + " Bytes",
                fix::sysop);
    if (h.files != entries) {
        // The count is set only when the file ends on an entry boundary and the number fits the
        // 16-bit field; 70000 entries would be stored as 4464.
        if (rest == 0 && entries <= 0xFFFF) {
            count_repairable = true;
            finding(path, "Kopf, files (Offset 0)",
                    "der Zähler sagt " + num(h.files) + ", die Datei hält " + num(static_cast<long long>(entries)) +
                        (entries == 1 ? " Eintrag" : " Einträge"),
                    fix::repairable, "setzt den Zähler auf " + num(static_cast<long long>(entries)));
        } else {
            finding(path, "Kopf, files (Offset 0)",
                    "der Zähler sagt " + num(h.files) + ", die Datei hält " + num(static_cast<long long>(entries)) +
                        " ganze Einträge" + (rest != 0 ? " und einen angefangenen" : ""),
                    fix::sysop);
        }
    }

    // The entries and their files.
    std::set<std::string> listed;
    for (std::size_t k = 0; k < entries; ++k) {
        datei_typ e;
        std::memcpy(&e, c.bytes.data() + formats::datei_offset(k), sizeof e);
        const std::string where = "Eintrag " + num(static_cast<long long>(k + 1)) + " (Offset " +
                                  num(static_cast<long long>(formats::datei_offset(k))) + ")";
        check_length(path, where, "name", e.name);
        check_length(path, where, "komment", e.komment);
        check_length(path, where, "uploader", e.uploader);
        check_length(path, where, "kommentar", e.kommentar);
        const std::string name = e.name.str();
        if (name.empty()) {
            finding(path, where, "hat keinen Dateinamen", fix::sysop);
            continue;
        }
        // Listed before the file is looked up, and in upper case, so that the orphan pass below
        // compares names regardless of case. Entries without a name never get here.
        listed.insert(upper(name));
        const std::string found = d.file(upper(name));
        if (found.empty()) {
            finding(d.join(name), where, "steht in files.dat, die Datei fehlt", fix::sysop);
            continue;
        }
        const std::uint32_t size = d.sizes.at(found);
        // Compared as unsigned 32-bit values: a stored -1294967296 matches a file of 3000000000
        // bytes.
        if (size != static_cast<std::uint32_t>(e.file_size.get()))
            finding(d.join(found), where, "ist " + num(size) + " Bytes groß, der Eintrag sagt " + num(e.file_size.get()),
                    fix::sysop);
    }
    // The opposite direction: files present that no entry names, leaving out those
    // is_box_data_name recognises.
    for (const auto& f : d.files) {
        const std::string up = upper(f);
        if (is_box_data_name(up)) continue;
        if (!listed.count(up))
            finding(d.join(f), {}, "steht in keinem Eintrag von files.dat (verwaist)", fix::sysop,
                    "nachtragen oder entfernen");
    }

    // Uses the bytes read at the start; the cast below loses nothing, because count_repairable
    // implies at most 65535 entries.
    if (opts.repair && count_repairable) {
        const dos::status s = write_count(path, c.bytes, static_cast<std::uint16_t>(entries));
        if (s.good())
            repaired(path,
                     "Zähler files von " + num(h.files) + " auf " + num(static_cast<long long>(entries)) +
                         " gesetzt, die Datei ganz ersetzt",
                     1);
        else
            repair_failed(path, s.held ? std::string("ein anderer Lauf ersetzt gerade eine Datei dort")
                                       : "die neue Datei ließ sich nicht schreiben" + dos_error(s.error));
    }
    return true;
}

}  // namespace boxcheck
