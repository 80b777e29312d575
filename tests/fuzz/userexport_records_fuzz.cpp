// Fuzz target: users.dat records through the card maker and the whole export to users.krt.
//
// Input: byte 0 gives the number of whole records (0 to 7) and byte 1 a cut-off last one; the
// rest fills the records over and over. Properties:
//   - a card's eight fields each hold at most 35 characters, zero bytes behind the text, and
//     the texts the user's fields begin with
//   - users.krt is its head (with the number of cards) and one card per whole record; a cut-off
//     last record is left out and the run ends normally (exit 0); no scratch file is left
// (at most 7 records and 63 bytes never make the size of a current-layout file, so every input
// is read as export records)
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "formats/user.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "userexport/exporter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string dir = [] {
        fuzz::silence_stdout();
        std::string d = fuzz::scratch() + "/export";
        std::filesystem::create_directories(d);
        ::setenv("ORBIT_USEREXPORT_SOURCE", (d + "/users.dat").c_str(), 1);
        ::setenv("ORBIT_USEREXPORT_TARGET", (d + "/users.krt").c_str(), 1);
        return d;
    }();
    if (size < 3) return 0;
    const std::size_t records = data[0] % 8;
    const std::size_t cut = data[1] % 64;
    const std::uint8_t* fill = data + 2;
    const std::size_t fill_size = size - 2;
    constexpr std::size_t rec_size = sizeof(formats::export_user_typ);
    std::string dat(records * rec_size + cut, '\0');
    fuzz::fill_repeating(dat.data(), dat.size(), fill, fill_size);

    for (std::size_t k = 0; k < records; ++k) {
        formats::export_user_typ u;
        std::memcpy(&u, dat.data() + k * rec_size, rec_size);
        const formats::krt_card_typ c = userexport::card(u);
        for (std::size_t f = 0; f < formats::krt_fields; ++f) {
            const auto& field = c.feld[f];
            FUZZ_CHECK("card-field-inside", field.len <= 35);
            for (std::size_t i = field.len; i < 35 && field.len <= 35; ++i)
                FUZZ_CHECK("card-zero-behind", field.chars[i] == 0);
        }
        FUZZ_CHECK("card-texts", u.syno.view().substr(0, 35) == c.feld[0].view() &&
                                     u.name.view().substr(0, 35) == c.feld[1].view() &&
                                     u.telefon.view().substr(0, 35) == c.feld[4].view());
        FUZZ_CHECK("card-numbers", c.feld[5].view() == std::to_string(u.level) &&
                                       c.feld[6].view() == std::to_string(u.anrufe.get()) && c.feld[7].len == 0);
    }

    fuzz::clear_directory(dir);
    fuzz::write_file(dir + "/users.dat", dat);
    fuzz::write_file(dir + "/users.krt", "the old card file");
    const int code = userexport::run();
    FUZZ_CHECK("export-exit", code == 0);
    const std::string krt = fuzz::read_file(dir + "/users.krt");
    FUZZ_CHECK("export-one-card-per-record",
               krt.size() == sizeof(formats::krt_header_typ) + records * sizeof(formats::krt_card_typ));
    if (krt.size() >= sizeof(formats::krt_header_typ)) {
        formats::krt_header_typ h;
        std::memcpy(&h, krt.data(), sizeof h);
        FUZZ_CHECK("export-head-count", h.karten.get() == static_cast<std::int32_t>(records));
    }
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        ++files;
    }
    FUZZ_CHECK("export-no-scratch-left", files == 2);
    return 0;
}
