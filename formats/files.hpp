// The catalogue of one file area, files.dat: a header record, then one entry per offered file.
#pragma once

#include <cstddef>

#include "formats/fields.hpp"

namespace formats {

// Only `files` is the importers' business; every other header byte belongs to the mailbox and
// is left exactly as found.
struct head_typ {
    le16 files;  // number of entries behind the header
    le16 security;
    pstring<80> flags;
    pstring<10> no_cost_flags;
    boolean upload_allowed;
    le16 costs;
    date_typ datum;
};
static_assert(sizeof(head_typ) == 107);
static_assert(offsetof(head_typ, files) == 0);
static_assert(offsetof(head_typ, security) == 2);
static_assert(offsetof(head_typ, flags) == 4);
static_assert(offsetof(head_typ, no_cost_flags) == 85);
static_assert(offsetof(head_typ, upload_allowed) == 96);
static_assert(offsetof(head_typ, costs) == 97);
static_assert(offsetof(head_typ, datum) == 99);

struct datei_typ {
    pstring<12> name;     // DOS 8.3 name in upper case, without directory
    le32 file_size;       // bytes
    pstring<35> komment;  // short comment shown in the file list
    pstring<40> uploader;
    le16 downzahl;           // download counter
    pstring<240> kommentar;  // long description as a run of 78-column screen lines
    date_typ datum;          // year, day, month, day of week
};
static_assert(sizeof(datei_typ) == 345);
static_assert(offsetof(datei_typ, name) == 0);
static_assert(offsetof(datei_typ, file_size) == 13);
static_assert(offsetof(datei_typ, komment) == 17);
static_assert(offsetof(datei_typ, uploader) == 53);
static_assert(offsetof(datei_typ, downzahl) == 94);
static_assert(offsetof(datei_typ, kommentar) == 96);
static_assert(offsetof(datei_typ, datum) == 337);
static_assert(offsetof(datei_typ, datum) + offsetof(date_typ, tag) == 339);
static_assert(offsetof(datei_typ, datum) + offsetof(date_typ, monat) == 341);
static_assert(offsetof(datei_typ, datum) + offsetof(date_typ, tdw) == 343);

// Entry k of a catalogue starts here.
constexpr std::size_t datei_offset(std::size_t k) { return sizeof(head_typ) + sizeof(datei_typ) * k; }

}  // namespace formats
