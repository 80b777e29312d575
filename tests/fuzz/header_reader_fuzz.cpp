// Fuzz target: the indexer over a message base whose mails.msg is the input (header lines read
// with the layer's line reader, bodies skipped by their length, numbers from info.dat).
//
// The first input byte picks where info.dat's counter starts (1, a middle value, or just below
// the largest number); the rest is mails.msg. Properties of the index it leaves:
//   - whole records only; every record's head and body start lie inside mails.msg, in order
//   - the next record starts exactly where the body before it ends (64-bit), so no record
//     starts in the middle of a message
//   - numbers are handed out one by one, none twice, and info.dat's counter never goes back
//   - a record's strings stay inside their fields
#include <cstdint>
#include <cstring>
#include <string>

#include "formats/info.hpp"
#include "formats/mail_header.hpp"
#include "hdrtab/indexer.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "units/my_dos/my_dos.hpp"

namespace {

template <std::size_t N>
bool inside(const formats::pstring<N>& s) {
    return s.len <= N;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        fuzz::silence_stdout();
        my_dos::start_up(my_dos::version::hdrtab);
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    static const std::int32_t starts[] = {1, 500000, 2147483647 - 3};
    const std::int32_t counter0 = starts[data[0] % 3];
    const std::string msg(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::string dir = fuzz::scratch() + "/";
    fuzz::write_file(dir + "mails.msg", msg);
    formats::info_typ info{};
    std::memset(&info, 0, sizeof info);
    info.anrufe = 4711;
    info.counter = counter0;
    fuzz::write_file(dir + "info.dat", std::string_view(reinterpret_cast<const char*>(&info), sizeof info));
    fuzz::write_file(dir + "mails.idx", "");

    const int code = hdrtab::rebuild_index(dir);
    FUZZ_CHECK("hdr-exit", code == 0 || code == 1);

    const std::string idx = fuzz::read_file(dir + "mails.idx");
    FUZZ_CHECK("hdr-whole-records", idx.size() % sizeof(formats::mail_header) == 0);
    const std::size_t n = idx.size() / sizeof(formats::mail_header);
    const std::int64_t msg_size = static_cast<std::int64_t>(msg.size());
    // A message takes at least three line ends: an empty first or second line does not end it.
    FUZZ_CHECK("hdr-record-count", static_cast<std::int64_t>(n) <= msg_size / 3 + 1);

    std::int64_t expected_head = 0;
    for (std::size_t k = 0; k < n; ++k) {
        formats::mail_header r;
        std::memcpy(&r, idx.data() + k * sizeof r, sizeof r);
        const std::int64_t head = r.head_pos, body = r.data_pos, len = r.size;
        FUZZ_CHECK("hdr-inside-file", head >= 0 && head < msg_size && body > head && body <= msg_size);
        FUZZ_CHECK("hdr-no-negative-length", len >= 0);
        FUZZ_CHECK("hdr-next-after-body", head == expected_head);
        expected_head = body + len;
        // A body that reaches past the end of mails.msg is the last message indexed.
        if (k + 1 < n) FUZZ_CHECK("hdr-body-inside-file", expected_head <= msg_size);
        FUZZ_CHECK("hdr-number-once", static_cast<std::int64_t>(r.nummer.get()) ==
                                          static_cast<std::int64_t>(counter0) + static_cast<std::int64_t>(k));
        FUZZ_CHECK("hdr-fields", inside(r.absender) && inside(r.empfaenger) && inside(r.betreff) && inside(r.name));
    }

    formats::info_typ after{};
    const std::string info_bytes = fuzz::read_file(dir + "info.dat");
    FUZZ_CHECK("hdr-info-size", info_bytes.size() == sizeof after);
    std::memcpy(&after, info_bytes.data(), std::min(info_bytes.size(), sizeof after));
    FUZZ_CHECK("hdr-counter-never-back", after.counter.get() >= counter0);
    FUZZ_CHECK("hdr-counter-follows", static_cast<std::int64_t>(after.counter.get()) ==
                                          static_cast<std::int64_t>(counter0) + static_cast<std::int64_t>(n));
    FUZZ_CHECK("hdr-info-other-fields", after.anrufe.get() == 4711);
    return 0;
}
