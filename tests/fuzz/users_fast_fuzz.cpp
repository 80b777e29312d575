// Fast fuzz target: the user record layouts, in memory. The input fills, over and over, an old
// users.bak record (the parts the move reads: the head up to the scan state and the tail from
// the batch range on) and a users.dat record as the export reads it. Properties:
//   - the move keeps every text and number of the old record, the length bytes too, and starts
//     the user with a clean scan state in area 1 (no board, no tag, no hack mark)
//   - an export card holds in each field at most 35 characters with zero bytes behind them: the
//     start of the record's text, the level and the calls as decimal numbers, an empty last field
// A second reader of users.dat (another layout) gets its own target beside this one.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "acctmig/converter.hpp"
#include "formats/user.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "userexport/exporter.hpp"

namespace {

template <std::size_t N, std::size_t M>
bool same_text(const formats::pstring<N>& a, const formats::pstring<M>& b) {
    return a.len == b.len && a.view() == b.view();
}

template <typename T>
bool all_zero(const T& block) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&block);
    for (std::size_t i = 0; i < sizeof block; ++i)
        if (b[i]) return false;
    return true;
}

void check_field(const formats::pstring<35>& f, std::string_view from) {
    FUZZ_CHECK("card-field-length", f.len <= 35);
    FUZZ_CHECK("card-field-text", f.view() == from.substr(0, 35));
    for (std::size_t i = f.len; i < 35; ++i) FUZZ_CHECK("card-field-zero-behind", f.chars[i] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static formats::ouser_typ old;
    static formats::nuser_typ now;
    auto* o = reinterpret_cast<char*>(&old);
    constexpr std::size_t head_end = offsetof(formats::ouser_typ, mail);
    constexpr std::size_t tail_at = offsetof(formats::ouser_typ, batch);
    fuzz::fill_repeating(o, head_end, data, size);
    fuzz::fill_repeating(o + tail_at, sizeof old - tail_at, data, size);
    std::memset(&now, 0xA5, sizeof now);
    acctmig::convert(old, now);
    FUZZ_CHECK("move-texts", same_text(now.vname, old.vname) && same_text(now.nname, old.nname) &&
                                 same_text(now.syno, old.syno) && same_text(now.strasse, old.strasse) &&
                                 same_text(now.ort, old.ort) && same_text(now.telefon, old.telefon) &&
                                 same_text(now.geburtstag, old.geburtstag) && same_text(now.passwort, old.passwort) &&
                                 same_text(now.flags, old.flags) && same_text(now.user_seit, old.user_seit) &&
                                 same_text(now.lastcall, old.lastcall) && same_text(now.rechner, old.rechner) &&
                                 same_text(now.box_info, old.box_info));
    FUZZ_CHECK("move-keys", std::memcmp(&now.cursor, &old.cursor, sizeof now.cursor) == 0);
    FUZZ_CHECK("move-numbers", now.downloadlimit.get() == old.downloadlimit.get() && now.level == old.level &&
                                   now.download.get() == old.download.get() && now.upload.get() == old.upload.get() &&
                                   now.anrufe.get() == old.anrufe.get() && now.zeilen == old.zeilen &&
                                   now.emulation == old.emulation &&
                                   std::memcmp(&now.batch, &old.batch, sizeof now.batch) == 0);
    FUZZ_CHECK("move-clean-scan",
               all_zero(now.mail) && all_zero(now.tag) && now.hack == 0 && now.ak_area_nummer.get() == 1);

    static formats::export_user_typ user;
    fuzz::fill_repeating(reinterpret_cast<char*>(&user), sizeof user, data, size);
    const formats::krt_card_typ c = userexport::card(user);
    check_field(c.feld[0], user.syno.view());
    check_field(c.feld[1], user.name.view());
    check_field(c.feld[2], user.strasse.view());
    check_field(c.feld[3], user.ort.view());
    check_field(c.feld[4], user.telefon.view());
    check_field(c.feld[5], std::to_string(user.level));
    check_field(c.feld[6], std::to_string(user.anrufe.get()));
    check_field(c.feld[7], {});
    return 0;
}
