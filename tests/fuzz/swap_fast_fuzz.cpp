// Fast fuzz target: the split chatter's swap records and one delivery step, on one swap file kept
// open between inputs. Only the records this copy reads are written afresh for each input.
//
// Byte 0 picks this copy's line; the rest fills, over and over, every record another line holds
// for it and its own inbox. The copy joins (a new session, so no input depends on the one before),
// reads every record, takes text in once and offers some to every line. Properties:
//   - a record as read never holds more text than its field, nor a name longer than 40
//   - the inbox never holds more than the text room, whatever count a record claimed
//   - what an offer takes fits the stream's room; a line that takes no part is given nothing
//   - the records this copy writes hold at most the text room and a whole name
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

int host = -1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        fuzz::silence_stdout();
        my_dos::start_up(my_dos::version::splitchat);
        wait_clock::use_manual();  // a torn record's second look costs no time
        const std::string path = fuzz::scratch() + "/ch_swap.krl";
        fuzz::write_file(path, std::string(formats::swap_file_size, '\0'));
        host = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (host < 0 || !chat::open_swap(path)) std::abort();
        return true;
    }();
    (void)ready;
    if (size < 2) return 0;
    const auto own = static_cast<std::uint8_t>(data[0] % formats::swap_lines + 1);
    static std::string record;
    record.resize(formats::swap_record_size);
    fuzz::fill_repeating(record.data(), record.size(), data + 1, size - 1);
    for (std::uint8_t w = 1; w <= formats::swap_lines; ++w)
        if (::pwrite(host, record.data(), record.size(), formats::swap_position(w, own)) !=
            static_cast<ssize_t>(record.size()))
            std::abort();

    chat::own_line = own;
    static formats::swap_typ rec;
    chat::read_swap(rec, own % formats::swap_lines + 1);  // another line's record, as it is read first
    check_record(rec);
    chat::join("Fuzz");
    bool taking_part[formats::swap_lines + 1] = {};
    for (std::uint8_t p = 1; p <= formats::swap_lines; ++p) {
        taking_part[p] = chat::present(p, rec);
        check_record(rec);
    }
    chat::pull();
    chat::read_swap(rec, own);
    FUZZ_CHECK("swap-inbox-room", rec.count.get() <= chat::text_room);
    check_record(rec);
    rec.count = 0;  // the inbox is taken, as the chatter takes it once shown
    chat::write_swap(rec, own);

    static const std::string text(300, 'x');
    for (std::uint8_t t = 1; t <= formats::swap_lines; ++t) {
        const chat::offer_result r = chat::offer(t, text);
        FUZZ_CHECK("swap-offer-taken", r.taken <= text.size() && r.taken <= chat::text_room);
        if (t != own && !taking_part[t]) FUZZ_CHECK("swap-offer-nothing-for-absent", r.taken == 0);
    }
    for (std::uint8_t r = 1; r <= formats::swap_lines; ++r) {
        formats::swap_typ mine;  // its head only: the count and the name
        constexpr std::size_t head = offsetof(formats::swap_typ, data);
        if (::pread(host, &mine, head, formats::swap_position(own, r)) != static_cast<ssize_t>(head)) std::abort();
        FUZZ_CHECK("swap-written-room", mine.count.get() <= chat::text_room);
        FUZZ_CHECK("swap-written-name", mine.name.len <= 40);
    }
    return 0;
}
