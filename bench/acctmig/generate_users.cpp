// Writes a users.bak of old user records for the converter's benchmark: names, boards, tags.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "formats/user.hpp"

// Fills one record buffer at a time from the running number and a small generator, then appends
// its raw bytes to the file, so the file is a plain array of old records. The generator starts
// from a fixed seed, which gives the same bytes for the same record count on every run and keeps
// timings comparable.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE RECORDS\n", argv[0]);
        return 2;
    }
    const long records = std::strtol(argv[2], nullptr, 10);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    if (!out) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    auto u = std::make_unique<formats::ouser_typ>();
    unsigned seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (long n = 1; n <= records; ++n) {
        // One buffer serves all records; without the clearing, bytes that no assignment below
        // reaches would carry over from the previous record.
        std::memset(u.get(), 0, sizeof *u);
        const std::string id = std::to_string(n);
        u->vname = "Vorname" + id;
        u->nname = "Nachname" + id;
        u->syno = "User" + id;
        // The literal is split because a hex escape takes every hex digit that follows: joined,
        // the e of the street name would become part of the character code.
        u->strasse =
            "Hauptstra\xE1"
            "e " +
            id;
        u->ort = "12345 Musterstadt";
        u->telefon = "0123/" + id;
        u->geburtstag = "01.01.1970";
        u->passwort = "geheim" + id;
        u->downloadlimit = 1000000;
        u->level = static_cast<std::uint8_t>(n % 256);
        u->flags = "ZN";
        u->download = static_cast<std::int32_t>(next() % 100000);
        u->upload = static_cast<std::int32_t>(next() % 100000);
        // The remainder stays below 30000 and so within 16 signed bits, however many records are
        // asked for.
        u->anrufe = static_cast<std::int16_t>(n % 30000);
        u->user_seit = "01.01.1995";
        u->lastcall = "31.12.1996 23:59";
        u->rechner = "PC";
        u->zeilen = 25;
        u->mail.scandatum = 700;
        u->mail.scanzeit = 3600;
        for (auto& b : u->mail.bretter) b = "/Z-NETZ/ALLGEMEIN/" + std::to_string(next() % 1000);
        u->hack = 1;
        for (auto& area : u->tag)
            for (auto& t : area) t = static_cast<std::uint16_t>(next());
        u->ak_area_nummer = 7;
        u->batch.start = 1;
        u->batch.length = 2;
        u->box_info = "Orbit";
        u->emulation = formats::emu_ansi;
        // The top byte is taken because the low bits of such a generator repeat after very short
        // periods.
        for (auto& t : u->temp) t = static_cast<std::uint8_t>(next() >> 24);
        out.write(reinterpret_cast<const char*>(u.get()), sizeof *u);
    }
    // Closing writes out what the stream still buffers, so the check after it also catches a disk
    // that fills up at the very end.
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
