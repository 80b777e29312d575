// The user files: users.dat in either layout, users.bak in the old one, users.krt against its header.
#include <cstring>
#include <memory>
#include <vector>

#include "boxcheck/boxcheck.hpp"
#include "formats/user.hpp"
#include "platform/dos/dos.hpp"

namespace boxcheck {

namespace {

using formats::pstring;

std::string dos_error(std::uint8_t code) { return " (DOS-Fehler " + num(code) + ")"; }

// The first string of a record whose length byte lies beyond its field, or none.
struct bad_length {
    // field doubles as the flag: null means that no bad length was found.
    const char* field = nullptr;
    unsigned len = 0, capacity = 0;
    explicit operator bool() const { return field != nullptr; }
};

// N, the room of the field, is taken from the string's type. Once b holds a finding, later calls
// leave it alone, so the order of the calls decides which field is named. A length of 41 in a
// field for 40 is bad, 40 is not.
template <std::size_t N>
void look(bad_length& b, const char* field, const pstring<N>& s) {
    if (!b && s.len > N) b = {field, s.len, static_cast<unsigned>(N)};
}

// The fields that the current and the old layout share by name. It is a template because the two
// records are separate types with the same members.
template <typename U>
void look_common(bad_length& b, const U& r) {
    look(b, "vname", r.vname);
    look(b, "nname", r.nname);
    look(b, "syno", r.syno);
    look(b, "strasse", r.strasse);
    look(b, "ort", r.ort);
    look(b, "telefon", r.telefon);
    look(b, "geburtstag", r.geburtstag);
    look(b, "passwort", r.passwort);
    look(b, "flags", r.flags);
    look(b, "user_seit", r.user_seit);
    look(b, "lastcall", r.lastcall);
    look(b, "rechner", r.rechner);
    look(b, "cursor.up", r.cursor.up);
    look(b, "cursor.down", r.cursor.down);
    look(b, "cursor.right", r.cursor.right);
    look(b, "cursor.left", r.cursor.left);
    look(b, "box_info", r.box_info);
}

bad_length lengths_of(const formats::user_typ& r) {
    bad_length b;
    look_common(b, r);
    return b;
}

// The old layout also has the list of mail.bretter. It is looked at last, so a bad length there is
// told only when the shared fields are in order.
bad_length lengths_of(const formats::ouser_typ& r) {
    bad_length b;
    look_common(b, r);
    for (const auto& brett : r.mail.bretter) look(b, "mail.bretter", brett);
    return b;
}

bad_length lengths_of(const formats::export_user_typ& r) {
    bad_length b;
    look(b, "name", r.name);
    look(b, "syno", r.syno);
    look(b, "strasse", r.strasse);
    look(b, "ort", r.ort);
    look(b, "telefon", r.telefon);
    return b;
}

// A user file read whole, as the tools open it: for reading, compatibility mode.
bool read_whole(const std::string& path, std::vector<std::uint8_t>& bytes) {
    // The file is read and closed before anything is judged, so it is not held during the checks.
    // A failure is reported here, and the callers only have to stop.
    dos::handle h = 0;
    dos::status s = dos::open(path, dos::access_read | dos::share_compat, h);
    if (s.good()) {
        std::int64_t size = 0;
        s = dos::file_size(h, size);
        if (s.good()) {
            bytes.resize(static_cast<std::size_t>(size));
            std::size_t done = 0;
            // An empty file is not read at all and counts as a good result with no bytes.
            if (size > 0) s = dos::read_at(h, 0, bytes.data(), bytes.size(), done);
            // Cut to what was really read, so that a short read leaves no zero bytes at the end to
            // be taken for records.
            bytes.resize(done);
        }
        dos::close(h);
    }
    if (!s.good()) finding(path, {}, "lässt sich nicht lesen" + dos_error(s.error), fix::sysop);
    return s.good();
}

// The first record of layout R whose strings are not within their fields; -1 when all are.
template <typename R>
long long first_bad(const std::vector<std::uint8_t>& bytes, bad_length& b) {
    // The record is copied out of the byte buffer and not looked at in place, as an offset in the
    // buffer need not suit the alignment of R. It lives on the heap because a user record can be
    // large, 28159 bytes in the old form.
    auto r = std::make_unique<R>();
    // Only whole records are looked at; a partial one at the end is left to the callers, who test
    // the size. The answer counts from 0, and b then tells the field of that record.
    for (std::size_t k = 0; (k + 1) * sizeof(R) <= bytes.size(); ++k) {
        std::memcpy(r.get(), bytes.data() + k * sizeof(R), sizeof(R));
        b = lengths_of(*r);
        if (b) return static_cast<long long>(k);
    }
    return -1;
}

// Gives two findings at most: one for a partial record at the end and one for the first record
// with a bad length, however many more follow. In the export layout, 2000 bytes are 2 records of
// 945, so the end is reported at offset 1890 with 110 bytes left.
template <typename R>
void report_layout(const std::string& path, const std::vector<std::uint8_t>& bytes, const char* layout) {
    const std::size_t records = bytes.size() / sizeof(R), rest = bytes.size() % sizeof(R);
    if (rest != 0)
        finding(path, "Offset " + num(static_cast<long long>(records * sizeof(R))),
                "unvollständiger letzter Satz: " + num(static_cast<long long>(rest)) + " Bytes hinter " +
                    counted(static_cast<long long>(records), "ganzen Satz", "ganzen Sätzen") + " zu " +
                    std::to_string(sizeof(R)) + " Bytes (" + layout + ")",
                fix::sysop);
    // k counts from 0 and the text from 1, while the offset is worked out from k itself: the
    // second record of 945 bytes is told as record 2 at offset 945.
    bad_length b;
    const long long k = first_bad<R>(bytes, b);
    if (k >= 0)
        finding(path, "Satz " + num(k + 1) + " (Offset " + num(k * static_cast<long long>(sizeof(R))) + ")",
                "Längenbyte von " + std::string(b.field) + " ist " + num(b.len) + ", das Feld fasst " + num(b.capacity) +
                    " (" + layout + ")",
                fix::sysop);
}

// Nothing in the file is taken as telling its layout, so both are tried by size and string
// lengths. An empty file passes, being a multiple of either size with no record to fault.
void check_users_dat(const std::string& path) {
    checking(path);
    std::vector<std::uint8_t> bytes;
    if (!read_whole(path, bytes)) return;
    // Either layout may stand there: the current records that the converter writes, or the
    // records that the exporter reads. The file is whole when it is whole in one of them.
    bad_length b;
    // b is only scratch here. The size is tested first, so the records are not gone through when
    // it does not fit.
    const bool current = bytes.size() % sizeof(formats::user_typ) == 0 && first_bad<formats::user_typ>(bytes, b) < 0;
    const bool exported = bytes.size() % sizeof(formats::export_user_typ) == 0 &&
                          first_bad<formats::export_user_typ>(bytes, b) < 0;
    if (current || exported) return;
    // Damaged in both: told in the layout whose whole records are sane, the current one first.
    const bool as_current = bytes.size() >= sizeof(formats::user_typ) && first_bad<formats::user_typ>(bytes, b) < 0;
    // Either branch reports something. In the current form the strings were just found sane, so it
    // must be the size that does not fit; in the export form the size or a string has already
    // failed above.
    if (as_current) report_layout<formats::user_typ>(path, bytes, "aktuelle Form, 7635 Bytes je User");
    else report_layout<formats::export_user_typ>(path, bytes, "Form des Exports, 945 Bytes je User");
}

// Only one layout is expected here, so the report is made directly, and it stays silent when size
// and strings are in order.
void check_users_bak(const std::string& path) {
    checking(path);
    std::vector<std::uint8_t> bytes;
    if (!read_whole(path, bytes)) return;
    report_layout<formats::ouser_typ>(path, bytes, "alte Form, 28159 Bytes je User");
}

void check_users_krt(const std::string& path) {
    checking(path);
    std::vector<std::uint8_t> bytes;
    if (!read_whole(path, bytes)) return;
    using formats::krt_card_typ;
    using formats::krt_header_typ;
    // This has to come first: the copy of the header below reads its full size, and the length of
    // the card part would wrap around if the file were shorter than the header.
    if (bytes.size() < sizeof(krt_header_typ)) {
        finding(path, u("Länge ") + num(static_cast<long long>(bytes.size())),
                "der Kopf ist unvollständig, er hat " + std::to_string(sizeof(krt_header_typ)) + " Bytes", fix::sysop,
                "userexport schreibt die Datei neu");
        return;
    }
    auto h = std::make_unique<krt_header_typ>();
    std::memcpy(h.get(), bytes.data(), sizeof *h);
    // A wrong signature or field count does not end the check. The cards are still gone through
    // with the sizes known here, not with those the header states, so a damaged header cannot lead
    // a read astray.
    if (h->signatur.view() != "AM-Datenfile")
        finding(path, "Kopf (Offset 0)", "trägt nicht die Kennung AM-Datenfile", fix::sysop,
                "userexport schreibt die Datei neu");
    if (h->felder != formats::krt_fields)
        finding(path, "Kopf, felder (Offset 263)",
                "sagt " + num(h->felder) + " Felder je Karte, es sind " + num(formats::krt_fields), fix::sysop,
                "userexport schreibt die Datei neu");
    // Cards are counted from the end of the header. The division gives the whole ones and the
    // remainder a partial last card, which is reported but not looked into.
    const std::size_t body = bytes.size() - sizeof *h;
    const std::size_t cards = body / sizeof(krt_card_typ), rest = body % sizeof(krt_card_typ);
    if (rest != 0)
        finding(path, "Offset " + num(static_cast<long long>(sizeof *h + cards * sizeof(krt_card_typ))),
                "unvollständige letzte Karte: " + num(static_cast<long long>(rest)) + " von " +
                    std::to_string(sizeof(krt_card_typ)) + " Bytes",
                fix::sysop, "userexport schreibt die Datei neu");
    // karten is signed, so a negative count is sorted out before the cast. It is compared with the
    // whole cards only: if the header says 10 and the file ends in the middle of the tenth, both
    // the partial card and the count of 9 are reported.
    if (h->karten.get() < 0 || static_cast<std::size_t>(h->karten.get()) != cards)
        finding(path, "Kopf, karten (Offset " + std::to_string(offsetof(krt_header_typ, karten)) + ")",
                "sagt " + num(h->karten.get()) + " Karten, die Datei hält " + num(static_cast<long long>(cards)),
                fix::sysop, "userexport schreibt die Datei neu");
    // Unlike the user records, which stop at the first bad one in the file, this goes through all
    // the whole cards and tells one bad field for each.
    for (std::size_t k = 0; k < cards; ++k) {
        krt_card_typ c;
        std::memcpy(&c, bytes.data() + sizeof *h + k * sizeof c, sizeof c);
        for (std::size_t i = 0; i < formats::krt_fields; ++i)
            if (c.feld[i].len > 35) {
                finding(path, "Karte " + num(static_cast<long long>(k + 1)),
                        "Längenbyte von Feld " + num(static_cast<long long>(i + 1)) + " ist " + num(c.feld[i].len) +
                            ", das Feld fasst 35",
                        fix::sysop, "userexport schreibt die Datei neu");
                // Leaves the fields of this card only; the next card is still checked.
                break;
            }
    }
}

}  // namespace

// Each of the three files is looked at on its own, whichever others are there. The answer is true
// as soon as one exists, even if it could not be read. What is found here goes to the sysop, so
// --repair changes nothing in these files.
bool check_user_files(const directory& d) {
    bool any = false;
    if (const std::string n = d.file("USERS.DAT"); !n.empty()) {
        check_users_dat(d.join(n));
        any = true;
    }
    if (const std::string n = d.file("USERS.BAK"); !n.empty()) {
        check_users_bak(d.join(n));
        any = true;
    }
    if (const std::string n = d.file("USERS.KRT"); !n.empty()) {
        check_users_krt(d.join(n));
        any = true;
    }
    return any;
}

}  // namespace boxcheck
