// The user file users.dat in its current, old and earliest layouts, and the address-manager file users.krt.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "formats/fields.hpp"

namespace formats {

// These three limits size arrays inside the file records. Changing one changes the record size and
// makes existing files unreadable in the new layout.
constexpr std::size_t max_bretter = 500;  // boards a user can scan
constexpr std::size_t max_areas = 30;     // file areas with tagged entries
constexpr std::size_t max_tagged = 100;   // tagged entries per area

constexpr std::uint8_t emu_ansi = 1;
constexpr std::uint8_t emu_gi = 2;

// Letters in `flags`.
constexpr char f_sysop = 'Z';
constexpr char f_netcall = 'N';

// The user's own key sequences for the four cursor keys.
struct cursor_typ {
    pstring<3> up;
    pstring<3> down;
    pstring<3> right;
    pstring<3> left;
};
static_assert(sizeof(cursor_typ) == 16);
static_assert(offsetof(cursor_typ, down) == 4);
static_assert(offsetof(cursor_typ, right) == 8);
static_assert(offsetof(cursor_typ, left) == 12);

// A range of a batch transfer.
struct batch_typ {
    le32 start;
    le32 length;
};
static_assert(sizeof(batch_typ) == 8 && offsetof(batch_typ, length) == 4);

// Message scan state: when the user last scanned, and which boards, by number.
struct mail_scan_typ {
    comp64 scandatum;  // day number, 1 = 1 January 1995
    le32 scanzeit;     // seconds since midnight
    // Two bytes a board: 12 bytes of scan time and 500 x 2 bytes of numbers make the 1012 bytes
    // checked below.
    le16 bretter[max_bretter];
};
static_assert(sizeof(mail_scan_typ) == 1012);
static_assert(offsetof(mail_scan_typ, scanzeit) == 8 && offsetof(mail_scan_typ, bretter) == 12);

// The same in the old layout, which named the boards instead of numbering them.
struct omail_scan_typ {
    comp64 scandatum;
    le32 scanzeit;
    // Each name takes 41 bytes with its length byte, so the list alone fills 500 x 41 = 20500
    // bytes, against 1000 in the numbered form.
    pstring<40> bretter[max_bretter];
};
static_assert(sizeof(omail_scan_typ) == 20512);
static_assert(offsetof(omail_scan_typ, scanzeit) == 8 && offsetof(omail_scan_typ, bretter) == 12);

using tag_typ = le16[max_areas][max_tagged];
// The first index is the area, the second the entry within it, both from 0. With 100 words an
// area, tag[2][5] lies 2 x (2 x 100 + 5) = 410 bytes into the table.
static_assert(sizeof(tag_typ) == 6000);

// The current record of users.dat.
struct user_typ {
    pstring<40> vname;
    pstring<40> nname;
    pstring<40> syno;
    pstring<40> strasse;
    pstring<40> ort;
    pstring<40> telefon;
    pstring<10> geburtstag;
    pstring<40> passwort;
    le32 downloadlimit;
    std::uint8_t level;
    // A set of letters such as f_sysop and f_netcall, held as a string and not as bits.
    pstring<36> flags;
    le32 download;
    le32 upload;
    // Signed, unlike the other 16-bit fields of this record: a stored value above 32767 reads as
    // negative.
    sle16 anrufe;
    pstring<80> user_seit;
    pstring<80> lastcall;
    pstring<40> rechner;
    cursor_typ cursor;
    std::uint8_t zeilen;
    // Everything before this field has the same offsets as in ouser_typ. The two layouts part at
    // the board list, 12 bytes further on, so a field behind it cannot be read through the other
    // type.
    mail_scan_typ mail;
    boolean hack;
    tag_typ tag;
    le16 ak_area_nummer;
    batch_typ batch;
    pstring<40> box_info;
    std::uint8_t emulation;
};
using nuser_typ = user_typ;
// The checks tie the declaration to the bytes on disk. All fields are made of bytes, so there is
// no padding and each offset is the sum of the sizes before it: vname takes 41 bytes, which puts
// nname at 41 and syno at 82. A field inserted or resized shifts those behind it and stops the
// build here.
static_assert(sizeof(user_typ) == 7635);
static_assert(offsetof(user_typ, vname) == 0);
static_assert(offsetof(user_typ, nname) == 41);
static_assert(offsetof(user_typ, syno) == 82);
static_assert(offsetof(user_typ, strasse) == 123);
static_assert(offsetof(user_typ, ort) == 164);
static_assert(offsetof(user_typ, telefon) == 205);
static_assert(offsetof(user_typ, geburtstag) == 246);
static_assert(offsetof(user_typ, passwort) == 257);
static_assert(offsetof(user_typ, downloadlimit) == 298);
static_assert(offsetof(user_typ, level) == 302);
static_assert(offsetof(user_typ, flags) == 303);
static_assert(offsetof(user_typ, download) == 340);
static_assert(offsetof(user_typ, upload) == 344);
static_assert(offsetof(user_typ, anrufe) == 348);
static_assert(offsetof(user_typ, user_seit) == 350);
static_assert(offsetof(user_typ, lastcall) == 431);
static_assert(offsetof(user_typ, rechner) == 512);
static_assert(offsetof(user_typ, cursor) == 553);
static_assert(offsetof(user_typ, zeilen) == 569);
static_assert(offsetof(user_typ, mail) == 570);
static_assert(offsetof(user_typ, mail.scandatum) == 570);
static_assert(offsetof(user_typ, mail.scanzeit) == 578);
static_assert(offsetof(user_typ, mail.bretter) == 582);
// 582 + 500 x 2: the first field behind the board numbers. In the old record the same field lies
// at 582 + 500 x 41 = 21082.
static_assert(offsetof(user_typ, hack) == 1582);
static_assert(offsetof(user_typ, tag) == 1583);
static_assert(offsetof(user_typ, ak_area_nummer) == 7583);
static_assert(offsetof(user_typ, batch) == 7585);
static_assert(offsetof(user_typ, box_info) == 7593);
static_assert(offsetof(user_typ, emulation) == 7634);

// The old record, kept in users.bak by the move to the current layout.
struct ouser_typ {
    pstring<40> vname;
    pstring<40> nname;
    pstring<40> syno;
    pstring<40> strasse;
    pstring<40> ort;
    pstring<40> telefon;
    pstring<10> geburtstag;
    pstring<40> passwort;
    le32 downloadlimit;
    std::uint8_t level;
    pstring<36> flags;
    le32 download;
    le32 upload;
    sle16 anrufe;
    pstring<80> user_seit;
    pstring<80> lastcall;
    pstring<40> rechner;
    cursor_typ cursor;
    std::uint8_t zeilen;
    // The board names in here make up 19500 of the 20524 bytes by which this record is longer than
    // user_typ; the other 1024 are temp.
    omail_scan_typ mail;
    boolean hack;
    tag_typ tag;
    le16 ak_area_nummer;
    batch_typ batch;
    pstring<40> box_info;
    std::uint8_t emulation;
    // Counts towards the record size, so it must stay for the next record to be found at a
    // multiple of 28159 bytes.
    std::uint8_t temp[1024];
};
static_assert(sizeof(ouser_typ) == 28159);
static_assert(offsetof(ouser_typ, vname) == 0);
static_assert(offsetof(ouser_typ, nname) == 41);
static_assert(offsetof(ouser_typ, syno) == 82);
static_assert(offsetof(ouser_typ, strasse) == 123);
static_assert(offsetof(ouser_typ, ort) == 164);
static_assert(offsetof(ouser_typ, telefon) == 205);
static_assert(offsetof(ouser_typ, geburtstag) == 246);
static_assert(offsetof(ouser_typ, passwort) == 257);
static_assert(offsetof(ouser_typ, downloadlimit) == 298);
static_assert(offsetof(ouser_typ, level) == 302);
static_assert(offsetof(ouser_typ, flags) == 303);
static_assert(offsetof(ouser_typ, download) == 340);
static_assert(offsetof(ouser_typ, upload) == 344);
static_assert(offsetof(ouser_typ, anrufe) == 348);
static_assert(offsetof(ouser_typ, user_seit) == 350);
static_assert(offsetof(ouser_typ, lastcall) == 431);
static_assert(offsetof(ouser_typ, rechner) == 512);
static_assert(offsetof(ouser_typ, cursor) == 553);
static_assert(offsetof(ouser_typ, zeilen) == 569);
static_assert(offsetof(ouser_typ, mail) == 570);
static_assert(offsetof(ouser_typ, mail.scandatum) == 570);
static_assert(offsetof(ouser_typ, mail.scanzeit) == 578);
static_assert(offsetof(ouser_typ, mail.bretter) == 582);
static_assert(offsetof(ouser_typ, hack) == 21082);
static_assert(offsetof(ouser_typ, tag) == 21083);
static_assert(offsetof(ouser_typ, ak_area_nummer) == 27083);
static_assert(offsetof(ouser_typ, batch) == 27085);
static_assert(offsetof(ouser_typ, box_info) == 27093);
static_assert(offsetof(ouser_typ, emulation) == 27134);
static_assert(offsetof(ouser_typ, temp) == 27135);

// The earliest record, still declared by the node bridge's build; no tool reads it.
struct early_user_typ {
    pstring<40> vname;
    pstring<40> nname;
    pstring<40> syno;
    pstring<40> strasse;
    pstring<40> ort;
    pstring<40> telefon;
    pstring<10> geburtstag;
    pstring<40> passwort;
    le32 downloadlimit;
    std::uint8_t level;
    // This layout has no flags string before the counters, so they lie 37 bytes lower than in the
    // later records: download is at 303 and not at 340.
    le32 download;
    le32 upload;
    sle16 anrufe;
    // This and lastcall take 256 bytes each here, against 81 in the later records.
    pstring<255> user_seit;
    pstring<255> lastcall;
    pstring<40> rechner;
    cursor_typ cursor;
    std::uint8_t zeilen;
    // A single 8-byte value stands where the later layouts keep a whole mail scan record with its
    // board list.
    comp64 scanzeiger;
    boolean hack;
    // 40 x 600 words, 48000 bytes, which is nearly the whole record; max_areas and max_tagged do
    // not apply to it.
    le16 tag[40][600];
    le16 ak_area_nummer;
    batch_typ batch;
};
static_assert(sizeof(early_user_typ) == 48902);
static_assert(offsetof(early_user_typ, vname) == 0);
static_assert(offsetof(early_user_typ, nname) == 41);
static_assert(offsetof(early_user_typ, syno) == 82);
static_assert(offsetof(early_user_typ, strasse) == 123);
static_assert(offsetof(early_user_typ, ort) == 164);
static_assert(offsetof(early_user_typ, telefon) == 205);
static_assert(offsetof(early_user_typ, geburtstag) == 246);
static_assert(offsetof(early_user_typ, passwort) == 257);
static_assert(offsetof(early_user_typ, downloadlimit) == 298);
static_assert(offsetof(early_user_typ, level) == 302);
static_assert(offsetof(early_user_typ, download) == 303);
static_assert(offsetof(early_user_typ, upload) == 307);
static_assert(offsetof(early_user_typ, anrufe) == 311);
static_assert(offsetof(early_user_typ, user_seit) == 313);
static_assert(offsetof(early_user_typ, lastcall) == 569);
static_assert(offsetof(early_user_typ, rechner) == 825);
static_assert(offsetof(early_user_typ, cursor) == 866);
static_assert(offsetof(early_user_typ, zeilen) == 882);
static_assert(offsetof(early_user_typ, scanzeiger) == 883);
static_assert(offsetof(early_user_typ, hack) == 891);
static_assert(offsetof(early_user_typ, tag) == 892);
static_assert(offsetof(early_user_typ, ak_area_nummer) == 48892);
static_assert(offsetof(early_user_typ, batch) == 48894);

// The record as the exporter reads it. Only the named fields mean anything to it; the bytes
// between them are kept as they are.
struct export_user_typ {
    // The strings here are 81 bytes each, so none of the offsets match user_typ. A file must be
    // known to have this layout before it is read through this type.
    pstring<80> name;
    pstring<80> syno;
    pstring<80> strasse;
    pstring<80> ort;  // postcode and town
    pstring<80> telefon;
    // Fills the gap from the end of telefon, 324 + 81 = 405, to level at 422.
    std::uint8_t between_telefon_level[17];
    std::uint8_t level;
    // Fills the gap from 423, right behind level, to anrufe at 431.
    std::uint8_t between_level_anrufe[8];
    sle16 anrufe;
    // Brings the record from 433 to its full 945 bytes, so that whole records can be read and
    // written back with these bytes unchanged.
    std::uint8_t rest[512];
};
static_assert(sizeof(export_user_typ) == 945);
static_assert(offsetof(export_user_typ, name) == 0);
static_assert(offsetof(export_user_typ, syno) == 81);
static_assert(offsetof(export_user_typ, strasse) == 162);
static_assert(offsetof(export_user_typ, ort) == 243);
static_assert(offsetof(export_user_typ, telefon) == 324);
static_assert(offsetof(export_user_typ, level) == 422);
static_assert(offsetof(export_user_typ, anrufe) == 431);

// A 6-byte floating-point number as the address manager stores it: byte 0 is the exponent,
// biased by 129 (0 means the number 0); bytes 1 to 5 hold 39 bits of fraction behind an
// implied leading 1, lowest byte first, and the top bit of byte 5 is the sign.
struct real48 {
    std::uint8_t b[6];

    // Rounds to the nearest value that 39 bits of fraction can hold. 10.0 splits into 0.625 x 2^4,
    // which gives exponent 132 and fraction 0.25 x 2^39, stored as the hex bytes 84 00 00 00 00
    // 20.
    static real48 from(double v) {
        real48 r{};
        if (!(v == v) || v == 0.0) return r;  // NaN has no form here; it becomes 0
        const bool negative = v < 0;
        int e = 0;
        double m = std::frexp(std::fabs(v), &e);  // |v| = m * 2^e, 0.5 <= m < 1
        // frexp keeps m below 1, while the stored form has its leading 1 before the point.
        // Doubling m lowers the power by one, so the bias of 129 becomes 128 here: 1.0 is 0.5 x
        // 2^1 and gets exponent 129.
        int exponent = e + 128;
        // 2m - 1 drops the implied leading 1 and leaves a fraction from 0 to just under 1, which
        // is then scaled to 39 bits.
        auto fraction = static_cast<std::uint64_t>(std::llround((2 * m - 1) * 549755813888.0));  // 2^39
        // Rounding can reach 2^39, one more than fits. For 1 - 2^-50 the fraction rounds up to
        // 2^39; it becomes 0 and the exponent goes from 128 to 129, which is exactly 1.0. Without
        // this step the carry would land in the sign bit.
        if (fraction >> 39) {
            fraction = 0;
            ++exponent;
        }
        // Too small for the format, so it becomes 0: r still holds zero bytes. This has to come
        // after the carry, which may lift the exponent from 0 to 1.
        if (exponent < 1) return r;
        // Too large for the format: the exponent and fraction are set to their highest values, a
        // magnitude just below 2^127, and the sign is kept.
        if (exponent > 255) {
            exponent = 255;
            fraction = (std::uint64_t{1} << 39) - 1;
        }
        // The fraction is below 2^39 at this point, so bit 39 is free for the sign. It ends up as
        // the top bit of byte 5.
        std::uint64_t low = fraction | (std::uint64_t{negative} << 39);
        r.b[0] = static_cast<std::uint8_t>(exponent);
        for (int i = 0; i < 5; ++i) r.b[1 + i] = static_cast<std::uint8_t>(low >> (8 * i));
        return r;
    }

    // The reverse of from. A double has more than 39 bits of fraction, so every stored number
    // comes out exactly.
    double value() const {
        // Exponent 0 means the number 0 whatever the other five bytes hold, so they are not looked
        // at.
        if (b[0] == 0) return 0.0;
        std::uint64_t low = 0;
        for (int i = 0; i < 5; ++i) low |= std::uint64_t{b[1 + i]} << (8 * i);
        // The mask takes off the sign bit before the implied 1 is added back. For -1.0 the
        // exponent is 129 and only bit 39 is set, so m is 1.0, the power is 0 and the sign is
        // applied last.
        double m = 1.0 + static_cast<double>(low & ((std::uint64_t{1} << 39) - 1)) / 549755813888.0;
        double v = std::ldexp(m, b[0] - 129);
        return (low >> 39) ? -v : v;
    }
};
static_assert(sizeof(real48) == 6 && alignof(real48) == 1);

// users.krt: the address manager's header, then one card per user.
constexpr std::size_t krt_fields = 8;

struct krt_header_typ {
    pstring<255> signatur;            // "AM-Datenfile"
    real48 version;                   // 1.0
    // The fields named b and a number carry their byte offset in the header as their name, as the
    // checks below confirm.
    std::uint8_t b262;                // 0
    std::uint8_t felder;              // fields per card, 8
    std::uint8_t b264;                // 24
    std::uint8_t b265;                // 0
    std::uint8_t b266;                // 2
    std::uint8_t b267;                // 1
    // Eight strings of 256 bytes, 2048 in all, which take the header from 268 to karten at 2316.
    pstring<255> labels[krt_fields];  // field labels in card order
    le32 karten;                      // number of cards
    le32 b2320;                       // 1
};
static_assert(sizeof(krt_header_typ) == 2324);
static_assert(offsetof(krt_header_typ, signatur) == 0);
static_assert(offsetof(krt_header_typ, version) == 256);
static_assert(offsetof(krt_header_typ, b262) == 262);
static_assert(offsetof(krt_header_typ, felder) == 263);
static_assert(offsetof(krt_header_typ, b264) == 264);
static_assert(offsetof(krt_header_typ, b265) == 265);
static_assert(offsetof(krt_header_typ, b266) == 266);
static_assert(offsetof(krt_header_typ, b267) == 267);
static_assert(offsetof(krt_header_typ, labels) == 268);
static_assert(offsetof(krt_header_typ, karten) == 2316);
static_assert(offsetof(krt_header_typ, b2320) == 2320);

// Cards follow the header without a gap, so card k, counted from 0, starts at 2324 + 288 x k: the
// third one at 2900. A field holds 35 characters, and pstring's assign cuts longer text such as a
// 40-character name.
struct krt_card_typ {
    pstring<35> feld[krt_fields];
};
static_assert(sizeof(krt_card_typ) == 288);
static_assert(sizeof(pstring<35>) == 36 && offsetof(krt_card_typ, feld[1]) == 36);

}  // namespace formats
