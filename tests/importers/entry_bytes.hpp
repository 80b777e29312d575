// Catalogue bytes written out by hand for the importer tests, and the directory tree they run on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace import_test {

using bytes = std::vector<std::uint8_t>;

// One entry as the importers must write it: every byte behind a string's length is 0.
struct entry_fields {
    std::string name;
    std::int32_t size = 0;
    std::string komment;
    std::string uploader;
    std::string kommentar;
    std::uint16_t jahr = 1996, tag = 24, monat = 3, tdw = 0;  // 24 March 1996, a Sunday
};
bytes entry_bytes(const entry_fields& e);

// A header with `files` and a pattern in every other byte, which an import must leave alone.
bytes header_bytes(std::uint16_t files);
// An earlier entry of the catalogue, a pattern that no import writes.
bytes old_entry_bytes();

bytes operator+(bytes a, const bytes& b);

// A source directory, a catalogue directory with its files.dat and the settings of a run.
struct tree {
    test_support::temp_dir root;
    std::filesystem::path src = root / "src";
    std::filesystem::path area = root / "area";
    tree();
    std::filesystem::path catalogue() const { return area / "files.dat"; }
    void file(const std::string& name, std::size_t size) const;  // in src, varied content
};

// The full name of a tool found on PATH.
std::string on_path(const std::string& tool);

// Runs a program with the answers as lines of standard input and the clock fixed.
test_support::run_result run_import(const std::string& program, const std::vector<std::string>& answers,
                                    const std::filesystem::path& cwd = {});

// The lines of a transcript.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace import_test
