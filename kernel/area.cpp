// The kernel's "area" subcommand: a new, empty file area as the mailbox starts one, a directory and its files.dat.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "formats/cp437.hpp"
#include "formats/files.hpp"
#include "kernel/kernel.hpp"
#include "platform/dos/dos.hpp"
#include "units/new_file/new_file.hpp"

namespace kernel {

namespace {

formats::head_typ empty_catalogue(const area_settings& a) {
    formats::head_typ h;
    std::memset(&h, 0, sizeof h);
    h.files = 0;
    h.security = a.security;
    h.flags.assign(cp437::from_utf8(a.flags));
    h.no_cost_flags.assign(cp437::from_utf8(a.no_cost_flags));
    h.upload_allowed = a.upload_allowed ? 1 : 0;
    h.costs = a.costs;
    const dos::date_rec today = dos::get_date();
    h.datum.jahr = today.year;
    h.datum.tag = today.day;
    h.datum.monat = today.month;
    h.datum.tdw = today.day_of_week;
    return h;
}

}  // namespace

int new_area(const area_settings& a) {
    const std::string dir = cp437::from_utf8(a.directory);
    std::string catalogue = dir;
    if (catalogue.empty() || (catalogue.back() != '\\' && catalogue.back() != '/' && catalogue.back() != ':'))
        catalogue += dir.find('\\') != std::string::npos ? '\\' : '/';
    catalogue += "files.dat";

    // An area that exists keeps its catalogue: its entries are the files the callers see.
    if (dos::kind_of(catalogue, true) != dos::file_kind::missing) {
        std::fprintf(stderr, "%s gibt es schon; der Bereich bleibt, wie er ist.\n",
                     cp437::to_utf8_text(catalogue).c_str());
        return 1;
    }
    const dos::resolved host = dos::host_path(dir.empty() ? "." : dir);
    if (host.error != dos::ok) {
        std::fprintf(stderr, "Das Verzeichnis %s ist nicht zu erreichen (DOS-Fehler %u).\n", a.directory.c_str(),
                     host.error);
        return 1;
    }
    std::error_code ec;
    std::filesystem::create_directories(host.host, ec);
    if (ec || dos::kind_of(dir.empty() ? "." : dir, true) != dos::file_kind::directory) {
        std::fprintf(stderr, "Das Verzeichnis %s kann nicht angelegt werden: %s\n", host.host.c_str(),
                     ec ? ec.message().c_str() : "es ist kein Verzeichnis");
        return 1;
    }

    const formats::head_typ head = empty_catalogue(a);
    new_file::replacement f;
    dos::status s = new_file::begin(catalogue, f);
    std::size_t done = 0;
    if (s.good()) {
        s = dos::write(f.h, &head, sizeof head, done);
        if (s.good() && done != sizeof head) s.error = dos::disk_full;
        if (s.good()) s = new_file::finish(f);
        else new_file::abandon(f);
    }
    if (!s.good()) {
        std::fprintf(stderr, "%s kann nicht angelegt werden (DOS-Fehler %u).\n", cp437::to_utf8_text(catalogue).c_str(),
                     s.error);
        return 1;
    }
    std::printf("Neuer Dateibereich: %s (0 Dateien)\n", cp437::to_utf8_text(catalogue).c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace kernel
