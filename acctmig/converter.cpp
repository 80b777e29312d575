// The user file converter: takes users.bak record by record and writes the new users.dat.
#include "acctmig/converter.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "units/conversion/conversion.hpp"
#include "formats/cp437.hpp"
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

dos::status read_exactly(dos::handle f, std::uint8_t* to, std::size_t count) {
    std::size_t got = 0;
    dos::status s = dos::read(f, to, count, got);
    if (s.good() && got != count) s.error = conversion::short_read;
    return s;
}

// Reads the tail of record `index` and, unless it is the last, the head of the record after it
// into the window, with one positioned read. A short read (the file shrank under us) answers a
// failure without a DOS error code.
dos::status read_tail_and_next_head(dos::handle f, std::int64_t index, bool last, std::uint8_t* window) {
    const std::int64_t at = index * static_cast<std::int64_t>(old_size) + static_cast<std::int64_t>(tail_at);
    const std::size_t count = last ? tail_end - tail_at : span;
    std::size_t got = 0;
    dos::status s = dos::read_at(f, at, window, count, got);
    if (s.good() && got != count) s.error = conversion::short_read;
    return s;
}

std::string setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    // A setting comes from the host in UTF-8; DOS paths are CP437.
    if (value && *value) return cp437::from_utf8(value);
    return fallback;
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

namespace {

// The fields up to zeilen lie alike in both layouts, and so do the three from batch on: what
// carry_over copies field by field is these two blocks of bytes, so a record takes two copies.
constexpr std::size_t new_tail_at = offsetof(formats::nuser_typ, batch);
static_assert(offsetof(formats::nuser_typ, mail) == head_end);
static_assert(sizeof(formats::nuser_typ) - new_tail_at == tail_end - tail_at);
static_assert(offsetof(formats::nuser_typ, box_info) - new_tail_at == offsetof(formats::ouser_typ, box_info) - tail_at);
static_assert(offsetof(formats::nuser_typ, emulation) - new_tail_at ==
              offsetof(formats::ouser_typ, emulation) - tail_at);

// A cleared record made into the converted one from the old record's head and tail.
void carry_blocks(const std::uint8_t* head, const std::uint8_t* tail, formats::nuser_typ& now) {
    std::memcpy(formats::bytes_of(now), head, head_end);
    std::memcpy(formats::bytes_of(now) + new_tail_at, tail, tail_end - tail_at);
    now.ak_area_nummer = 1;
}

struct free_memory {
    void operator()(void* p) const { std::free(p); }
};

}  // namespace

int run() {
    const std::int64_t old_bytes = static_cast<std::int64_t>(old_size);
    // The batch's records are made cleared once, and only their head and tail are written after
    // that: nine tenths of a record (scan state and tags) need no clearing again. Fresh memory
    // from the system comes cleared, so what stays zero is never touched; a short file takes
    // room for its own records only.
    std::unique_ptr<formats::nuser_typ[], free_memory> now;
    // Two windows in turn: the one read last holds the head of the record that the next read's
    // tail completes.
    std::uint8_t windows[2][span];
    std::uint8_t* const first_head = windows[1] + (old_size - tail_at);
    std::uint32_t nr = 0;

    conversion::steps how;
    how.program = "acctmig";
    how.source = source_path();
    how.target = target_path();
    how.partial = conversion::partial_record::lost_user;
    how.size_failure_is_read_error = true;
    how.batch_records = batch_records;
    how.reserve_per_record = sizeof(formats::nuser_typ);
    how.record_size = [](const conversion::source_file&) { return old_size; };
    how.batch = [&](const conversion::source_file& f1, std::int64_t first, std::size_t n) {
        const std::int64_t users = f1.size / old_bytes;
        conversion::converted out;
        if (first == 0) {
            const std::size_t room = static_cast<std::size_t>(std::min<std::int64_t>(users, batch_records));
            now.reset(static_cast<formats::nuser_typ*>(std::calloc(room, sizeof(formats::nuser_typ))));
            if (!now) throw std::bad_alloc();
            out.read = read_exactly(f1.h, first_head, head_end);
        }
        std::int64_t index = first;
        for (std::size_t i = 0; i < n && out.read.good(); ++i, ++index) {
            std::uint8_t* window = windows[index & 1];
            const std::uint8_t* head = windows[(index + 1) & 1] + (old_size - tail_at);
            out.read = read_tail_and_next_head(f1.h, index, index + 1 == users, window);
            if (!out.read.good()) break;
            carry_blocks(head, window, now[i]);
        }
        out.data = now.get();
        out.bytes = n * sizeof(formats::nuser_typ);
        return out;
    };
    how.progress = [&](std::int64_t, std::size_t n, std::string& lines) {
        for (std::size_t i = 0; i < n; ++i) {
            char number[16];
            const auto end = std::to_chars(number, number + sizeof number, ++nr).ptr;
            lines += "Bearbeite User Nr.: ";
            lines.append(number, end);
            lines += '\n';
        }
    };
    return conversion::run(how);
}

}  // namespace acctmig
