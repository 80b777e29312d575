// Fuzz target body shared by both list readers: the list is the input, the run imports what it names.
//
// A scratch mailbox: a source directory with a few uploads (and a link that points out of it),
// a catalogue directory with an empty files.dat, and a directory beside them that nothing may
// touch. Properties:
//   - the list reader hands out names and descriptions that came from the list's lines
//   - insert_break ends for every description and keeps it within a list line's length
//   - the catalogue's length is its header plus one entry per counted file
//   - every entry's strings stay inside their fields, its name is a plain 8.3-style name in
//     upper case, its description is converted (no CR LF left)
//   - every registered file is in the catalogue directory, a regular file with the listed
//     source's bytes and the entry's size; nothing is written outside the catalogue directory
//     and the sources are untouched
//   - a link in the upload directory is never published
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "formats/files.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "units/importer/importer.hpp"

namespace list_fuzz {

inline const std::map<std::string, std::string>& uploads() {
    static const std::map<std::string, std::string> u = {
        {"A.ZIP", "PK\x03\x04 small archive"},
        {"README.TXT", std::string(3000, 'r')},
        {"TOOL.EXE", "MZ"},
        {"EMPTY.DAT", ""},
        {"lower.arj", "lower case on the host"},
    };
    return u;
}

template <std::size_t N>
bool inside(const formats::pstring<N>& s) {
    return s.len <= N;
}

inline void prepare(const std::string& root) {
    static bool made = false;
    if (made) return;
    made = true;
    std::filesystem::create_directories(root + "/src");
    std::filesystem::create_directories(root + "/cat");
    std::filesystem::create_directories(root + "/outside");
    for (const auto& [name, bytes] : uploads()) fuzz::write_file(root + "/src/" + name, bytes);
    fuzz::write_file(root + "/outside/SECRET.TXT", "not for the download area");
    std::filesystem::create_symlink("../outside/SECRET.TXT", root + "/src/LINK.ZIP");
}

inline std::string header_bytes() {
    formats::head_typ h;
    std::memset(&h, 0, sizeof h);
    h.security = 10;
    h.flags = "ABC";
    return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

// One description through the layout, as the import does it, with a bound on the repetition.
inline void check_layout(std::string d) {
    if (d.size() > importer::max_line) d.resize(importer::max_line);
    int rounds = 0;
    while (importer::insert_break(d)) {
        FUZZ_CHECK("layout-break-ends", ++rounds <= 200);
        FUZZ_CHECK("layout-within-line", d.size() <= importer::max_line);
        if (rounds > 200) return;
    }
    importer::convert_breaks(d);
    FUZZ_CHECK("layout-converted", d.find("\r\n") == std::string::npos && d.size() <= importer::max_line);
}

inline void run(const std::uint8_t* data, std::size_t size, const char* list_name, const importer::next_file& next,
                bool name_has_no_blank) {
    static const bool ready = [] {
        fuzz::silence_stdout();
        return true;
    }();
    (void)ready;
    const std::string root = fuzz::scratch();
    prepare(root);
    const std::string list(reinterpret_cast<const char*>(data), size);

    // The reader on its own: what it yields comes from the list's lines.
    {
        importer::text_list l;
        l.lines = importer::dos_text_lines(list);
        for (const auto& line : l.lines) FUZZ_CHECK("list-line-bound", line.size() <= importer::max_line);
        std::string name, description;
        std::size_t got = 0;
        while (next(l, name, description)) {
            FUZZ_CHECK("list-ends", ++got <= l.lines.size());
            if (got > l.lines.size()) break;
            if (name_has_no_blank) FUZZ_CHECK("list-name-no-blank", name.find(' ') == std::string::npos);
            FUZZ_CHECK("list-from-lines", name.size() <= importer::max_line && description.size() <= importer::max_line);
            check_layout(description);
        }
    }

    fuzz::clear_directory(root + "/cat");
    fuzz::write_file(root + "/cat/files.dat", header_bytes());
    fuzz::write_file(root + "/src/" + list_name, list);

    importer::start();
    importer::state.source_dir = root + "/src/";
    importer::state.catalogue_dir = root + "/cat/";
    importer::state.uploader = "Uploader with a name longer than forty characters in all";
    const int code = importer::run(importer::state.source_dir + list_name, next);
    FUZZ_CHECK("imp-exit", code == 0 || code == 1);

    const std::string cat = fuzz::read_file(root + "/cat/files.dat");
    FUZZ_CHECK("imp-has-header", cat.size() >= sizeof(formats::head_typ));
    if (cat.size() < sizeof(formats::head_typ)) return;
    FUZZ_CHECK("imp-header-kept",
               cat.compare(2, sizeof(formats::head_typ) - 2, header_bytes(), 2, sizeof(formats::head_typ) - 2) == 0);
    formats::head_typ h;
    std::memcpy(&h, cat.data(), sizeof h);
    FUZZ_CHECK("imp-count-length", cat.size() == formats::datei_offset(h.files));
    FUZZ_CHECK("imp-count-matches-run", h.files == importer::state.imported);

    std::size_t published = 0;
    for (std::size_t k = 0; k < h.files && formats::datei_offset(k + 1) <= cat.size(); ++k) {
        formats::datei_typ e;
        std::memcpy(&e, cat.data() + formats::datei_offset(k), sizeof e);
        FUZZ_CHECK("imp-fields", inside(e.name) && inside(e.komment) && inside(e.uploader) && inside(e.kommentar));
        const std::string name = e.name.str();
        FUZZ_CHECK("imp-plain-name", !name.empty() && name.find_first_of("\\/:*?") == std::string::npos &&
                                         name.find("..") == std::string::npos && name != "FILES.DAT");
        for (char c : name) {
            FUZZ_CHECK("imp-name-printable", static_cast<unsigned char>(c) >= 32);
            FUZZ_CHECK("imp-name-upper", !(c >= 'a' && c <= 'z'));
        }
        FUZZ_CHECK("imp-converted", e.kommentar.view().find("\r\n") == std::string_view::npos);
        FUZZ_CHECK("imp-no-link-published", name != "LINK.ZIP");
        // The copy is there under the entry's name (found as DOS would find it) with the source's bytes.
        std::string source_bytes;
        bool known = false;
        for (const auto& [n, b] : uploads()) {
            std::string up = n;
            for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (up == name) {
                source_bytes = b;
                known = true;
            }
        }
        std::string list_upper = list_name;
        for (char& c : list_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!known && name == list_upper) {
            source_bytes = list;
            known = true;
        }
        if (!known && name == "LINK.ZIP") continue;
        FUZZ_CHECK("imp-known-source", known);
        if (!known) continue;
        std::string copy_path;
        for (const auto& f : std::filesystem::directory_iterator(root + "/cat")) {
            std::string n = f.path().filename().string();
            for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (n == name) copy_path = f.path().string();
        }
        struct stat st {};
        FUZZ_CHECK("imp-copy-regular",
                   !copy_path.empty() && ::lstat(copy_path.c_str(), &st) == 0 && S_ISREG(st.st_mode));
        if (copy_path.empty()) continue;
        FUZZ_CHECK("imp-copy-bytes", fuzz::read_file(copy_path) == source_bytes);
        FUZZ_CHECK("imp-size", e.file_size.get() == static_cast<std::int32_t>(source_bytes.size()));
        ++published;
    }
    (void)published;

    // Nothing outside the catalogue directory changed.
    std::size_t entries = 0;
    for (const auto& f : std::filesystem::directory_iterator(root)) {
        (void)f;
        ++entries;
    }
    FUZZ_CHECK("imp-nothing-outside", entries == 3);
    std::size_t outside = 0;
    for (const auto& f : std::filesystem::directory_iterator(root + "/outside")) {
        (void)f;
        ++outside;
    }
    FUZZ_CHECK("imp-nothing-outside",
               outside == 1 && fuzz::read_file(root + "/outside/SECRET.TXT") == "not for the download area");
    for (const auto& [n, b] : uploads()) FUZZ_CHECK("imp-source-untouched", fuzz::read_file(root + "/src/" + n) == b);
    std::size_t in_src = 0;
    for (const auto& f : std::filesystem::directory_iterator(root + "/src")) {
        (void)f;
        ++in_src;
    }
    FUZZ_CHECK("imp-nothing-outside", in_src == uploads().size() + 2);
}

}  // namespace list_fuzz
