// The user file converter: reads users.bak in whole old records and writes the new users.dat.
#include "acctmig/converter.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "acctmig/new_file.hpp"
#include "formats/cp437.hpp"
#include "platform/console/console.hpp"
#include "platform/dos/dos.hpp"

namespace acctmig {

namespace {

// Records are moved in batches: the files are read and written in whole records all the same,
// but a few hundred kilobytes per call keep the conversion close to the speed of the disk.
constexpr std::size_t batch_records = 32;

std::string setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    // A setting comes from the host in UTF-8; DOS paths are CP437.
    if (value && *value) return cp437::from_utf8(value);
    return fallback;
}

std::string dos_error(std::uint8_t code) { return " (DOS-Fehler " + std::to_string(code) + ")"; }

// "unverändert" with the CP437 ä.
const std::string unchanged = " bleibt unver\x84ndert.";

int fail(const std::string& line, const std::string& target) {
    console::writeln(line);
    console::writeln(target + unchanged);
    console::flush();
    return 1;
}

}  // namespace

std::string source_path() { return setting("ORBIT_ACCTMIG_SOURCE", default_source); }
std::string target_path() { return setting("ORBIT_ACCTMIG_TARGET", default_target); }

void convert(const formats::ouser_typ& old, formats::nuser_typ& now) {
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
    std::memset(&now.mail, 0, sizeof now.mail);
    now.hack = 0;
    std::memset(&now.tag, 0, sizeof now.tag);
    now.ak_area_nummer = 1;
    now.batch = old.batch;
    now.box_info = old.box_info;
    now.emulation = old.emulation;
}

int run() {
    const std::string source = source_path();
    const std::string target = target_path();

    dos::handle f1 = 0;
    dos::status s = dos::open(source, dos::access_read | dos::share_compat, f1);
    if (!s.good()) return fail("Kann " + source + " nicht lesen" + dos_error(s.error) + ".", target);

    new_file f2;
    s = begin(target, source, f2);
    if (!s.good()) {
        dos::close(f1);
        return fail("Kann " + target + " nicht anlegen" + dos_error(s.error) + ".", target);
    }

    auto old = std::make_unique<formats::ouser_typ[]>(batch_records);
    auto now = std::make_unique<formats::nuser_typ[]>(batch_records);
    std::uint32_t nr = 0;
    std::size_t partial = 0;
    for (;;) {
        std::size_t got = 0;
        s = dos::read(f1, old.get(), batch_records * sizeof(formats::ouser_typ), got);
        if (!s.good()) {
            dos::close(f1);
            abandon(f2);
            return fail("Lesefehler in " + source + dos_error(s.error) + ".", target);
        }
        const std::size_t whole = got / sizeof(formats::ouser_typ);
        for (std::size_t i = 0; i < whole; ++i) convert(old[i], now[i]);
        std::size_t written = 0;
        const std::size_t want = whole * sizeof(formats::nuser_typ);
        if (whole) s = dos::write(f2.h, now.get(), want, written);
        if (!s.good() || written != want) {
            dos::close(f1);
            abandon(f2);
            return fail("Schreibfehler in " + target + (s.good() ? " (Datentr\x84ger voll)" : dos_error(s.error)) + ".",
                        target);
        }
        for (std::size_t i = 0; i < whole; ++i)
            console::writeln("Bearbeite User Nr.: " + std::to_string(++nr));
        if (got < batch_records * sizeof(formats::ouser_typ)) {
            partial = got % sizeof(formats::ouser_typ);
            break;
        }
    }
    dos::close(f1);

    s = finish(f2);
    if (!s.good()) return fail("Kann " + target + " nicht ersetzen" + dos_error(s.error) + ".", target);

    if (partial) {
        // The last record was cut short, so the user behind it could not be carried over.
        console::writeln("Unvollst\x84ndiger letzter Datensatz (" + std::to_string(partial) + " von " +
                         std::to_string(sizeof(formats::ouser_typ)) + " Bytes) in " + source +
                         " nicht \x81" "bernommen.");
        console::flush();
        return 1;
    }
    console::flush();
    return 0;
}

}  // namespace acctmig
