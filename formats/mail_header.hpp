// The 185-byte index record of mails.idx, one per message of mails.msg.
#pragma once

#include <cstddef>

#include "formats/fields.hpp"

namespace formats {

enum mail_typ : std::uint8_t { binaer = 0, texte = 1 };

struct mail_header {
    std::uint8_t typ;  // binaer for a file, texte for a text message
    boolean del;
    boolean neu;
    boolean privat;  // the recipient is the single character "/"
    le32 size;       // body length
    le32 head_pos;   // where reading of the message began in mails.msg
    le32 data_pos;   // first byte of the body
    pstring<40> absender;
    pstring<40> empfaenger;
    pstring<40> betreff;
    pstring<12> name;
    comp64 scantage;  // day number of the indexing
    le32 scanzeit;    // seconds since midnight at indexing
    date_typ datum;
    time_typ zeit;
    le32 nummer;
    boolean point;
};
static_assert(sizeof(mail_header) == 185);
static_assert(offsetof(mail_header, typ) == 0);
static_assert(offsetof(mail_header, del) == 1);
static_assert(offsetof(mail_header, neu) == 2);
static_assert(offsetof(mail_header, privat) == 3);
static_assert(offsetof(mail_header, size) == 4);
static_assert(offsetof(mail_header, head_pos) == 8);
static_assert(offsetof(mail_header, data_pos) == 12);
static_assert(offsetof(mail_header, absender) == 16);
static_assert(offsetof(mail_header, empfaenger) == 57);
static_assert(offsetof(mail_header, betreff) == 98);
static_assert(offsetof(mail_header, name) == 139);
static_assert(offsetof(mail_header, scantage) == 152);
static_assert(offsetof(mail_header, scanzeit) == 160);
static_assert(offsetof(mail_header, datum) == 164);
static_assert(offsetof(mail_header, zeit) == 172);
static_assert(offsetof(mail_header, nummer) == 180);
static_assert(offsetof(mail_header, point) == 184);

}  // namespace formats
