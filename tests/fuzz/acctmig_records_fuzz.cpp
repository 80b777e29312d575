// Fuzz target: old user records (users.bak) through the converter and the whole move to users.dat.
//
// Input: byte 0 gives the number of whole records (0 to 3) and byte 1 the length of a cut-off
// last one; the rest fills the records byte by byte, over and over. Properties:
//   - each converted record keeps the old one's texts as the fields hold them, with a clean scan
//     state; its strings stay inside their fields
//   - users.dat holds exactly one new record per whole old record; a cut-off last record is
//     reported (exit 1) and the rest is still carried over
//   - no scratch file is left beside users.dat
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "acctmig/converter.hpp"
#include "formats/user.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

template <std::size_t N>
bool same_text(const formats::pstring<N>& a, const formats::pstring<N>& b) {
    return a.view() == b.view();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string dir = [] {
        fuzz::silence_stdout();
        std::string d = fuzz::scratch() + "/acct";
        std::filesystem::create_directories(d);
        ::setenv("ORBIT_ACCTMIG_SOURCE", (d + "/users.bak").c_str(), 1);
        ::setenv("ORBIT_ACCTMIG_TARGET", (d + "/users.dat").c_str(), 1);
        return d;
    }();
    if (size < 3) return 0;
    const std::size_t records = data[0] % 4;
    const std::size_t cut = data[1] % 64;
    const std::uint8_t* fill = data + 2;
    const std::size_t fill_size = size - 2;
    constexpr std::size_t old_size = sizeof(formats::ouser_typ);
    // Kept between runs: fresh buffers of these sizes each time cost the allocator more than the run.
    static std::string bak;
    bak.assign(records * old_size + cut, '\0');
    fuzz::fill_repeating(bak.data(), bak.size(), fill, fill_size);

    static const auto old = std::make_unique<formats::ouser_typ>();
    static const auto now = std::make_unique<formats::nuser_typ>();
    static const formats::nuser_typ zeros{};
    for (std::size_t k = 0; k < records; ++k) {
        std::memcpy(old.get(), bak.data() + k * old_size, old_size);
        std::memset(now.get(), 0xAA, sizeof *now);
        acctmig::convert(*old, *now);
        FUZZ_CHECK("acct-texts-kept", same_text(old->vname, now->vname) && same_text(old->nname, now->nname) &&
                                          same_text(old->syno, now->syno) && same_text(old->passwort, now->passwort) &&
                                          same_text(old->box_info, now->box_info));
        FUZZ_CHECK("acct-clean-scan", now->ak_area_nummer.get() == 1 && now->hack == 0);
        FUZZ_CHECK("acct-clean-scan",
                   std::memcmp(formats::bytes_of(now->mail), formats::bytes_of(zeros.mail), sizeof now->mail) == 0);
        FUZZ_CHECK("acct-numbers-kept", now->level == old->level && now->anrufe.get() == old->anrufe.get() &&
                                            now->download.get() == old->download.get());
    }

    fuzz::clear_directory(dir);
    fuzz::write_file(dir + "/users.bak", bak);
    fuzz::write_file(dir + "/users.dat", "the old users.dat");
    const int code = acctmig::run();
    FUZZ_CHECK("acct-exit", code == (cut ? 1 : 0));
    const std::string dat = fuzz::read_file(dir + "/users.dat");
    FUZZ_CHECK("acct-one-per-record", dat.size() == records * sizeof(formats::nuser_typ));
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        ++files;
    }
    FUZZ_CHECK("acct-no-scratch-left", files == 2);
    return 0;
}
