// Fuzz target: records of the split chatter's swap file, as other lines (or a damaged file) left them.
//
// Byte 0 picks this copy's line; the rest fills, over and over, every record that another line
// holds for it and its own inbox, so whatever the input is, it is what this copy reads. The copy
// joins, looks who takes part, takes text in and offers some. Properties:
//   - a record as read never holds more text than its field, nor a name longer than 40
//   - the inbox never holds more than the text room, whatever count a record claimed
//   - every record this copy writes holds at most the text room and a whole name, and the file
//     never grows past the 4 x 4 matrix
#include <cstdint>
#include <cstring>
#include <string>

#include "formats/swap.hpp"
#include "platform/wait_clock/wait_clock.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "units/chat/chat.hpp"
#include "units/my_dos/my_dos.hpp"

namespace {

void check_record(const formats::swap_typ& rec) {
    FUZZ_CHECK("swap-count-inside", rec.count.get() <= formats::swap_data_size);
    FUZZ_CHECK("swap-name-inside", rec.name.len <= 40);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = [] {
        fuzz::silence_stdout();
        my_dos::start_up(my_dos::version::splitchat);
        // A torn record is looked at again after short pauses; a held clock lets them pass at
        // once, so a run is the reading and writing and not the sleeping.
        wait_clock::use_manual();
        return fuzz::scratch() + "/ch_swap.krl";
    }();
    if (size < 2) return 0;
    const auto own = static_cast<std::uint8_t>(data[0] % formats::swap_lines + 1);
    // Kept between runs: a fresh 160 KB buffer each time costs the allocator more than the run.
    static std::string file;
    file.assign(formats::swap_file_size, '\0');
    for (std::uint8_t w = 1; w <= formats::swap_lines; ++w) {
        const auto at = static_cast<std::size_t>(formats::swap_position(w, own));
        fuzz::fill_repeating(file.data() + at, formats::swap_record_size, data + 1, size - 1);
    }
    fuzz::write_file(path, file);

    chat::own_line = own;
    FUZZ_CHECK("swap-opens", chat::open_swap(path));
    formats::swap_typ rec{};
    for (std::uint8_t a = 1; a <= formats::swap_lines; ++a) {
        chat::read_swap(rec, a);
        check_record(rec);
    }
    chat::join("Fuzz");
    for (std::uint8_t p = 1; p <= formats::swap_lines; ++p) {
        chat::present(p, rec);
        check_record(rec);
    }
    for (int i = 0; i < 3; ++i) {
        chat::pull();
        chat::read_swap(rec, own);
        FUZZ_CHECK("swap-inbox-room", rec.count.get() <= chat::text_room);
        check_record(rec);
        // The inbox is taken, as the chatter takes it once shown.
        rec.count = 0;
        chat::write_swap(rec, own);
    }
    for (std::uint8_t t = 1; t <= formats::swap_lines; ++t) chat::offer(t, "Hallo vom Fuzzer");
    chat::leave();
    my_dos::_close(chat::swap_file);

    const std::string after = fuzz::read_file(path);
    FUZZ_CHECK("swap-file-size", after.size() == formats::swap_file_size);
    for (std::uint8_t r = 1; r <= formats::swap_lines && after.size() == formats::swap_file_size; ++r) {
        formats::swap_typ mine;
        std::memcpy(&mine, after.data() + formats::swap_position(own, r), sizeof mine);
        FUZZ_CHECK("swap-written-room", mine.count.get() <= chat::text_room);
        FUZZ_CHECK("swap-written-name", mine.name.len <= 40);
    }
    return 0;
}
