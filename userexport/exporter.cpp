// The user list exporter: header, then one card of eight fields per record of users.dat.
#include "userexport/exporter.hpp"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/cp437.hpp"
#include "platform/console/console.hpp"
#include "platform/dos/dos.hpp"
#include "units/conversion/conversion.hpp"

namespace userexport {

namespace {

constexpr std::size_t batch_records = 256;

// The labels as the address manager shows them; the file holds them in code page 437.
constexpr std::string_view labels[formats::krt_fields] = {
    "Synonym: ", "Name: ", "Straße: ", "PLZ+Ort: ", "Telefon: ", "Level: ", "Anrufe: ", "leeres Feld: ",
};

std::string setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    // A setting comes from the host in UTF-8; DOS paths are CP437.
    if (value && *value) return cp437::from_utf8(value);
    return fallback;
}

template <std::size_t N>
void put(formats::pstring<N>& field, std::string_view text) {
    std::memset(&field, 0, sizeof field);
    field.assign(text);
}

}  // namespace

std::string source_path() { return setting("ORBIT_USEREXPORT_SOURCE", default_source); }
std::string target_path() { return setting("ORBIT_USEREXPORT_TARGET", default_target); }

formats::krt_header_typ header(std::int32_t cards) {
    formats::krt_header_typ h;
    std::memset(&h, 0, sizeof h);
    h.signatur.assign("AM-Datenfile");
    h.version = formats::real48::from(1.0);
    h.b262 = 0;
    h.felder = formats::krt_fields;
    h.b264 = 24;
    h.b265 = 0;
    h.b266 = 2;
    h.b267 = 1;
    for (std::size_t i = 0; i < formats::krt_fields; ++i) h.labels[i].assign(cp437::from_utf8(labels[i]));
    h.karten = cards;
    h.b2320 = 1;
    return h;
}

formats::krt_card_typ card(const formats::export_user_typ& user) {
    formats::krt_card_typ c;
    put(c.feld[0], user.syno.view());
    put(c.feld[1], user.name.view());
    put(c.feld[2], user.strasse.view());
    put(c.feld[3], user.ort.view());
    put(c.feld[4], user.telefon.view());
    put(c.feld[5], std::to_string(user.level));
    put(c.feld[6], std::to_string(user.anrufe.get()));
    put(c.feld[7], {});
    return c;
}

namespace {

constexpr std::size_t export_size = sizeof(formats::export_user_typ);
constexpr std::size_t current_size = sizeof(formats::user_typ);

template <std::size_t N>
bool fits(const formats::pstring<N>& s) {
    return s.len <= N;
}

// The first string of a current record whose length byte runs past its field, or nullptr. A
// file of export records whose size happens to be a multiple of the current record shows itself
// here: its bytes at those offsets are no length bytes.
const char* string_outside(const formats::user_typ& u) {
    const std::pair<bool, const char*> checks[] = {
        {fits(u.vname), "vname"},
        {fits(u.nname), "nname"},
        {fits(u.syno), "syno"},
        {fits(u.strasse), "strasse"},
        {fits(u.ort), "ort"},
        {fits(u.telefon), "telefon"},
        {fits(u.geburtstag), "geburtstag"},
        {fits(u.passwort), "passwort"},
        {fits(u.flags), "flags"},
        {fits(u.user_seit), "user_seit"},
        {fits(u.lastcall), "lastcall"},
        {fits(u.rechner), "rechner"},
        {fits(u.cursor.up), "cursor.up"},
        {fits(u.cursor.down), "cursor.down"},
        {fits(u.cursor.right), "cursor.right"},
        {fits(u.cursor.left), "cursor.left"},
        {fits(u.box_info), "box_info"},
    };
    for (auto [ok, name] : checks)
        if (!ok) return name;
    return nullptr;
}

// Reads the whole file as current records and looks at every string; the file is left at its
// start. Answers false with the record and field that do not fit, or with a failed read.
bool all_current_records_fit(dos::handle f, std::int64_t records, std::string& why) {
    auto batch = std::make_unique<formats::user_typ[]>(batch_records);
    bool fit = true;
    for (std::int64_t done = 0; done < records && fit;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(records - done, batch_records));
        std::size_t got = 0;
        dos::status s = dos::read(f, batch.get(), n * current_size, got);
        if (!s.good() || got != n * current_size) {
            why = "it could not be read through";
            fit = false;
            break;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (const char* field = string_outside(batch[i])) {
                why = "the length byte of " + std::string(field) + " in record " + std::to_string(done + 1 + i) +
                      " lies outside its field";
                fit = false;
                break;
            }
        }
        done += static_cast<std::int64_t>(n);
    }
    std::int64_t at = 0;
    dos::seek(f, 0, dos::from_start, at);
    return fit;
}

}  // namespace

formats::krt_card_typ card(const formats::user_typ& user) {
    formats::export_user_typ as_export;
    std::memset(&as_export, 0, sizeof as_export);
    std::string name(user.vname.view());
    if (!name.empty() && !user.nname.empty()) name += ' ';
    name += user.nname.view();
    as_export.name.assign(name);
    as_export.syno.assign(user.syno.view());
    as_export.strasse.assign(user.strasse.view());
    as_export.ort.assign(user.ort.view());
    as_export.telefon.assign(user.telefon.view());
    as_export.level = user.level;
    as_export.anrufe = user.anrufe;
    return card(as_export);
}

namespace {

// Chooses how the records of the source are read and says so beside the screen where the size
// alone does not decide it.
layout choose_layout(const conversion::source_file& f1, const std::string& source) {
    // The mailbox's own users.dat (what acctmig writes) has records of the current layout; a
    // file that can only be that, and whose strings all lie in their fields, is read as it.
    // Anything else is read as export records, as the address manager's export always did.
    const std::int64_t size = f1.size;
    const bool fits_current = size > 0 && size % static_cast<std::int64_t>(current_size) == 0;
    const bool fits_export = size % static_cast<std::int64_t>(export_size) == 0;
    std::string why;
    if (fits_current && !fits_export) {
        if (all_current_records_fit(f1.h, size / static_cast<std::int64_t>(current_size), why)) {
            std::fprintf(stderr, "userexport: %s read as the current user file layout (%zu bytes per user)\n",
                         cp437::to_utf8_text(source).c_str(), current_size);
            return layout::current_records;
        }
        std::fprintf(stderr,
                     "userexport: %s has the size of current user records, but %s; read as export "
                     "records (%zu bytes per user)\n",
                     cp437::to_utf8_text(source).c_str(), why.c_str(), export_size);
    } else if (fits_current) {
        std::fprintf(stderr,
                     "userexport: the size of %s fits both the current user records and the export "
                     "records; read as export records (%zu bytes per user)\n",
                     cp437::to_utf8_text(source).c_str(), export_size);
    }
    return layout::export_records;
}

}  // namespace

int run() {
    console::write("Hole Daten");

    layout read_as = layout::export_records;
    std::size_t record_size = export_size;
    formats::krt_header_typ head;
    std::vector<std::uint8_t> users;
    auto out = std::make_unique<formats::krt_card_typ[]>(batch_records);
    auto current = std::make_unique<formats::user_typ>();

    conversion::steps how;
    how.program = "userexport";
    how.source = source_path();
    how.target = target_path();
    how.partial = conversion::partial_record::normal_end;
    how.failures_on_new_line = true;
    how.batch_records = batch_records;
    how.record_size = [&](const conversion::source_file& f1) {
        read_as = choose_layout(f1, how.source);
        record_size = read_as == layout::current_records ? current_size : export_size;
        users.resize(batch_records * record_size);
        return record_size;
    };
    how.head = [&](std::int64_t cards) {
        head = header(static_cast<std::int32_t>(cards));
        return conversion::converted{{}, &head, sizeof head};
    };
    how.batch = [&](const conversion::source_file& f1, std::int64_t, std::size_t n) {
        conversion::converted done;
        std::size_t got = 0;
        done.read = dos::read(f1.h, users.data(), n * record_size, got);
        // The file shrank under us or the disk failed: no card file from half a user list.
        if (done.read.good() && got != n * record_size) done.read.error = conversion::short_read;
        if (!done.read.good()) return done;
        for (std::size_t i = 0; i < n; ++i) {
            console::write(".");
            const std::uint8_t* record = users.data() + i * record_size;
            if (read_as == layout::current_records) {
                std::memcpy(current.get(), record, current_size);
                out[i] = card(*current);
            } else {
                formats::export_user_typ user;
                std::memcpy(&user, record, export_size);
                out[i] = card(user);
            }
        }
        done.data = out.get();
        done.bytes = n * sizeof(formats::krt_card_typ);
        return done;
    };
    how.finished = [] {
        console::writeln();
        console::writeln("fertig.");
    };
    return conversion::run(how);
}

}  // namespace userexport
