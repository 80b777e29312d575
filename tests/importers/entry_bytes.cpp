// Hand-made catalogue bytes and the trees the importer tests run on.
#include "tests/importers/entry_bytes.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace import_test {

namespace {

// The length byte goes at the offset and the text right behind it, so "A.ZIP" at 0 writes 5 and
// then five characters. Longer text is cut to the capacity, and unused room keeps what the buffer
// held. The buffer must reach past the last byte written, as nothing checks it.
void put_string(bytes& b, std::size_t at, std::size_t capacity, const std::string& s) {
    std::size_t n = std::min(s.size(), capacity);
    b[at] = static_cast<std::uint8_t>(n);
    std::memcpy(b.data() + at + 1, s.data(), n);
}

void put_le16(bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

bytes entry_bytes(const entry_fields& e) {
    // Each field starts where the one before ends: the name takes 1 + 12 bytes, so the size starts
    // at 13, and its four bytes lead to 17.
    bytes b(345, 0);
    put_string(b, 0, 12, e.name);
    auto size = static_cast<std::uint32_t>(e.size);
    // Low byte first: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) b[13 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    put_string(b, 17, 35, e.komment);
    put_string(b, 53, 40, e.uploader);
    put_le16(b, 94, 0);
    put_string(b, 96, 240, e.kommentar);
    put_le16(b, 337, e.jahr);
    put_le16(b, 339, e.tag);
    put_le16(b, 341, e.monat);
    put_le16(b, 343, e.tdw);
    return b;
}

bytes header_bytes(std::uint16_t files) {
    bytes b(107);
    // The filler runs from 0xA0 to 0xB6 and repeats every 23 bytes; the count then replaces its
    // first two bytes.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xA0 + i % 23);
    put_le16(b, 0, files);
    return b;
}

bytes old_entry_bytes() {
    bytes b(345);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

tree::tree() {
    std::filesystem::create_directory(src);
    std::filesystem::create_directory(area);
    // The count of 1 matches the single entry behind the header, 107 + 345 bytes in all.
    test_support::write_bytes(catalogue(), header_bytes(1) + old_entry_bytes());
}

void tree::file(const std::string& name, std::size_t size) const {
    bytes b(size);
    // Contents depend only on the size and the name's length, so equally long names get identical
    // bytes.
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + name.size()) >> 3);
    test_support::write_bytes(src / name, b);
}

std::string on_path(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    // The <= gives an empty last entry its turn too; after it, start is one past the size and the
    // loop ends.
    for (std::size_t start = 0; start <= dirs.size();) {
        auto colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, colon - start)) / tool;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = colon + 1;
    }
    return tool;
}

test_support::run_result run_import(const std::string& program, const std::vector<std::string>& answers,
                                    const std::filesystem::path& cwd) {
    std::string input;
    // An empty answer still sends its newline.
    for (const auto& a : answers) input += a + "\n";
    // A hang must show as a failure, not as a test that never ends.
    return test_support::run_program(on_path("timeout"), {"60", test_support::bin_path(program)}, input,
                                     {{"ORBIT_CLOCK", "1996-03-24 10:30:00"}, {"NO_COLOR", "1"}}, cwd);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // "a\n\nb\n" gives "a", "" and "b": blank lines count, but a final newline adds none.
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

}  // namespace import_test
