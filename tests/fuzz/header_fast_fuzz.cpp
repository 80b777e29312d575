// Fast fuzz target: the message header reader, header by header, on a mails.msg that is the
// input (without the indexer's screen, its index file and its renames).
//
// At most eight messages are read: a few show everything the reader does, and each further one
// costs an open of info.dat. The first input byte picks where info.dat's counter starts (1, a middle value, or just below
// the largest number). Properties of the records it reads:
//   - every record's head and body start lie inside mails.msg; the next record starts exactly
//     where the body before it ends (64-bit), so no record starts in the middle of a message
//   - no body length is negative; a message takes at least three line ends
//   - numbers are handed out one by one, none twice; info.dat's counter follows them and never
//     goes back, its other bytes stay; at the largest number the reader stops
//   - a record's strings stay inside their fields
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "formats/info.hpp"
#include "formats/mail_header.hpp"
#include "units/msgbase/header_reader.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "units/my_dos/my_dos.hpp"

namespace {

template <std::size_t N>
bool inside(const formats::pstring<N>& s) {
    return s.len <= N;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string dir = [] {
        fuzz::silence_stdout();
        my_dos::start_up(my_dos::version::hdrtab);
        const std::string d = fuzz::scratch() + "/";
        my_dos::m_path = d;
        return d;
    }();
    if (size < 1) return 0;
    static const std::int32_t starts[] = {1, 500000, 2147483647 - 3};
    const std::int32_t counter0 = starts[data[0] % 3];
    const std::string msg(reinterpret_cast<const char*>(data + 1), size - 1);
    fuzz::write_file(dir + "mails.msg", msg);
    formats::info_typ info{};
    std::memset(&info, 0, sizeof info);
    info.anrufe = 4711;
    info.counter = counter0;
    fuzz::write_file(dir + "info.dat", std::string_view(reinterpret_cast<const char*>(&info), sizeof info));

    my_dos::file_typ f;
    f.buffered = true;
    my_dos::_assign(f, dir + "mails.msg", my_dos::m_both);
    my_dos::_reset(f);
    FUZZ_CHECK("hdr-opens", my_dos::io == 0);
    const std::int64_t msg_size = static_cast<std::int64_t>(msg.size());
    std::int64_t expected_head = 0, n = 0;
    bool at_end = false;
    // A few messages show everything the reader does; each further one costs an open of info.dat.
    constexpr std::int64_t most_messages = 8;
    while (n < most_messages && !my_dos::_eof(f)) {
        formats::mail_header r{};
        r.head_pos = my_dos::_filepos(f);
        const msgbase::header_result got = msgbase::get_one_header(f, r);
        if (got == msgbase::header_result::no_message) break;
        FUZZ_CHECK("hdr-info", got != msgbase::header_result::info_failed);
        if (got == msgbase::header_result::counter_at_end) {
            at_end = true;
            break;
        }
        r.data_pos = my_dos::_filepos(f);
        const std::int64_t head = r.head_pos, body = r.data_pos, len = r.size;
        FUZZ_CHECK("hdr-inside-file", head >= 0 && head < msg_size && body > head && body <= msg_size);
        FUZZ_CHECK("hdr-no-negative-length", len >= 0);
        FUZZ_CHECK("hdr-next-after-body", head == expected_head);
        expected_head = body + len;
        FUZZ_CHECK("hdr-number-once", static_cast<std::int64_t>(r.nummer.get()) == counter0 + n);
        FUZZ_CHECK("hdr-fields", inside(r.absender) && inside(r.empfaenger) && inside(r.betreff) && inside(r.name));
        ++n;
        // A body said to reach past the end leaves nothing behind it.
        my_dos::_seek(f, std::min(expected_head, msg_size + 1));
    }
    my_dos::_close(f);
    FUZZ_CHECK("hdr-record-count", n <= msg_size / 3 + 1);
    FUZZ_CHECK("hdr-stops-at-largest", !at_end || counter0 + n == 2147483647);

    formats::info_typ after{};
    const std::string info_bytes = fuzz::read_file(dir + "info.dat");
    FUZZ_CHECK("hdr-info-size", info_bytes.size() == sizeof after);
    std::memcpy(&after, info_bytes.data(), std::min(info_bytes.size(), sizeof after));
    FUZZ_CHECK("hdr-counter-never-back", after.counter.get() >= counter0);
    FUZZ_CHECK("hdr-counter-follows", after.counter.get() == counter0 + n);
    const auto* a = reinterpret_cast<const char*>(&after);
    const auto* b = reinterpret_cast<const char*>(&info);
    constexpr std::size_t at = offsetof(formats::info_typ, counter), behind = at + sizeof info.counter;
    FUZZ_CHECK("hdr-info-other-fields",
               std::memcmp(a, b, at) == 0 && std::memcmp(a + behind, b + behind, sizeof info - behind) == 0);
    return 0;
}
