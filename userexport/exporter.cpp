// The user list exporter: header, then one card of eight fields per record of users.dat.
#include "userexport/exporter.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <string_view>

#include "formats/cp437.hpp"
#include "platform/console/console.hpp"
#include "platform/dos/dos.hpp"
#include "units/new_file/new_file.hpp"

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

std::string dos_error(std::uint8_t code) { return " (DOS-Fehler " + std::to_string(code) + ")"; }

// Messages are written here in UTF-8; paths are code page 437 already.
std::string u(std::string_view utf8) { return cp437::from_utf8(utf8); }

int fail(const std::string& line, const std::string& target) {
    console::writeln();
    console::writeln(line);
    console::writeln(target + u(" bleibt unverändert."));
    console::flush();
    return 1;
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

int run() {
    const std::string source = source_path();
    const std::string target = target_path();
    console::write("Hole Daten");

    // A FIFO or a device in the file's place would hold the run for ever or never end.
    if (dos::kind_of(source, true) == dos::file_kind::other)
        return fail("Kann " + source + u(" nicht lesen (keine gewöhnliche Datei)."), target);
    dos::handle f1 = 0;
    dos::status s = dos::open(source, dos::access_read | dos::share_compat, f1);
    if (!s.good()) return fail("Kann " + source + " nicht lesen" + dos_error(s.error) + ".", target);
    std::int64_t size = 0, at = 0;
    s = dos::seek(f1, 0, dos::from_end, size);
    if (s.good()) s = dos::seek(f1, 0, dos::from_start, at);
    if (!s.good()) {
        dos::close(f1);
        return fail("Kann " + source + " nicht lesen" + dos_error(s.error) + ".", target);
    }
    const std::int64_t cards = size / static_cast<std::int64_t>(sizeof(formats::export_user_typ));
    const std::int64_t partial = size % static_cast<std::int64_t>(sizeof(formats::export_user_typ));

    swap_in::new_file f2;
    s = swap_in::begin(target, f2);
    if (!s.good()) {
        dos::close(f1);
        if (f2.other_run) {
            console::writeln();
            console::writeln(u("Ein anderer Lauf ersetzt gerade ") + target + u(", dieser Lauf bricht ab."));
            console::flush();
            return 1;
        }
        return fail("Kann " + target + " nicht anlegen" + dos_error(s.error) + ".", target);
    }

    // A short count is a full disk.
    auto write_all = [&](const void* data, std::size_t count) {
        std::size_t done = 0;
        dos::status w = dos::write(f2.h, data, count, done);
        return std::pair{w, w.good() && done != count};
    };
    auto write_failed = [&](dos::status w) {
        dos::close(f1);
        swap_in::abandon(f2);
        return fail("Schreibfehler in " + target + (w.good() ? u(" (Datenträger voll)") : dos_error(w.error)) + ".",
                    target);
    };

    const formats::krt_header_typ head = header(static_cast<std::int32_t>(cards));
    if (auto [w, full] = write_all(&head, sizeof head); !w.good() || full) return write_failed(w);

    auto users = std::make_unique<formats::export_user_typ[]>(batch_records);
    auto out = std::make_unique<formats::krt_card_typ[]>(batch_records);
    for (std::int64_t left = cards; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, batch_records));
        std::size_t got = 0;
        s = dos::read(f1, users.get(), n * sizeof(formats::export_user_typ), got);
        if (!s.good() || got != n * sizeof(formats::export_user_typ)) {
            // The file shrank under us or the disk failed: no card file from half a user list.
            dos::close(f1);
            swap_in::abandon(f2);
            return fail("Lesefehler in " + source + (s.good() ? std::string{} : dos_error(s.error)) + ".", target);
        }
        for (std::size_t i = 0; i < n; ++i) {
            console::write(".");
            out[i] = card(users[i]);
        }
        if (auto [w, full] = write_all(out.get(), n * sizeof(formats::krt_card_typ)); !w.good() || full)
            return write_failed(w);
        left -= static_cast<std::int64_t>(n);
    }
    dos::close(f1);

    s = swap_in::finish(f2);
    if (!s.good()) return fail("Kann " + target + " nicht ersetzen" + dos_error(s.error) + ".", target);

    console::writeln();
    if (partial) {
        // What is left after the last whole record is no user; it is not exported.
        console::writeln(u("Unvollständiger letzter Datensatz (") + std::to_string(partial) + " von " +
                         std::to_string(sizeof(formats::export_user_typ)) + " Bytes) in " + source +
                         u(" nicht übernommen."));
    }
    console::writeln("fertig.");
    console::flush();
    return partial ? 1 : 0;
}

}  // namespace userexport
