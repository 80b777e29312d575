// The message base: info.dat whole and ahead of the numbers in use, mails.idx against mails.msg.
#include <algorithm>
#include <cstring>
#include <vector>

#include "boxcheck/boxcheck.hpp"
#include "formats/info.hpp"
#include "formats/mail_header.hpp"
#include "units/msgbase/header_reader.hpp"
#include "units/msgbase/indexer.hpp"
#include "units/my_dos/my_dos.hpp"

namespace boxcheck {

namespace {

using formats::mail_header;

// Record findings of one index beyond this many are told as one line.
constexpr int told_records = 10;

// One message as the walk of mails.msg found it: where its header starts, where the reader stood
// once the header was read, and the length the header states. head_pos is the key an index record
// is looked up by; the other two are what that record must agree with.
struct message_at {
    std::int32_t head_pos;
    std::int32_t data_pos;
    std::int32_t size;
};

// Opens a file of the base for reading, denying all others, as the indexer holds them: a line
// that uses the file is waited for. False when the file cannot be opened (`io` says why).
bool open_held(my_dos::file_typ& f, const std::string& path) {
    // The outcome is left in my_dos::io, and the callers read the error code for their finding
    // from there straight after a failed open.
    f.buffered = true;
    my_dos::_assign(f, path, my_dos::m_r);
    my_dos::_reset(f);
    return my_dos::io == 0;
}

std::string dos_error(std::uint8_t code) { return " (DOS-Fehler " + num(code) + ")"; }

}  // namespace

bool check_message_base(const directory& d) {
    // An empty name means the file is not in the directory. One of the three is enough to make
    // this a message base; with none the answer is false and nothing is reported.
    const std::string msg_name = d.file("MAILS.MSG"), idx_name = d.file("MAILS.IDX"), info_name = d.file("INFO.DAT");
    if (msg_name.empty() && idx_name.empty() && info_name.empty()) return false;
    // A missing file still gets a path under its usual lower-case name, so that a finding can name
    // it.
    const std::string msg_na = d.join(msg_name.empty() ? "mails.msg" : msg_name);
    const std::string idx_na = d.join(idx_name.empty() ? "mails.idx" : idx_name);
    const std::string info_na = d.join(info_name.empty() ? "info.dat" : info_name);

    // Both the index and the numbers are judged against the messages, so without mails.msg the
    // check ends here. The answer is still true, since a part of a base was found.
    if (msg_name.empty()) {
        finding(msg_na, {}, "fehlt neben " + std::string(idx_name.empty() ? "info.dat" : "mails.idx"), fix::sysop);
        return true;
    }

    // mails.msg, walked exactly as the indexer walks it.
    checking(msg_na);
    my_dos::file_typ msg;
    if (!open_held(msg, msg_na)) {
        finding(msg_na, {}, "lässt sich nicht öffnen" + dos_error(my_dos::io), fix::sysop);
        return true;
    }
    // The binary search below relies on this order.
    std::vector<message_at> messages;  // in the order of mails.msg, so by head_pos
    const std::int64_t msg_size = my_dos::_filesize(msg);
    std::string file_name;
    while (!my_dos::_eof(msg)) {
        mail_header rec{};
        const std::int32_t head = my_dos::_filepos(msg);
        if (msgbase::read_one_header(msg, rec, file_name) == msgbase::header_result::no_message) break;
        const std::int32_t data = my_dos::_filepos(msg);
        messages.push_back({head, data, rec.size});
        // The next header is looked for right behind this message's text. The sum is taken in 64
        // bits, so a large size cannot overflow it, and it is capped one byte behind the end of
        // the file: with 1000 bytes, data at 900 and a size of 500, the seek goes to 1001 and not
        // to 1400.
        my_dos::_seek(msg, std::min(std::int64_t{data} + rec.size, msg_size + 1));
    }

    // info.dat.
    checking(info_na);
    // Becomes true only when a full record was read. Both the comparison of the counter and the
    // rebuilding of the index depend on it, because counter means nothing before that.
    bool info_read = false;
    std::int32_t counter = 0;
    my_dos::file_typ info;
    if (info_name.empty()) {
        finding(info_na, {}, "fehlt: ohne sie vergibt der Index keine Nummern", fix::sysop);
    } else if (!open_held(info, info_na)) {
        finding(info_na, {}, "lässt sich nicht öffnen" + dos_error(my_dos::io), fix::sysop);
    } else {
        formats::info_typ rec{};
        const std::int32_t size = my_dos::_filesize(info);
        const std::uint16_t got = my_dos::_blockread(info, &rec, sizeof rec);
        // Closed before the record is judged: the handle denies all others, and a rebuild further
        // down takes its numbers from this file.
        my_dos::_close(info);
        if (size < static_cast<std::int32_t>(sizeof rec)) {
            finding(info_na, u("Länge ") + num(size),
                    "unvollständig, der Satz hat " + std::to_string(sizeof rec) + " Bytes" +
                        (size >= static_cast<std::int32_t>(formats::old_info_size) ? " (ältere Form ohne Zähler?)" : ""),
                    fix::sysop);
        } else if (got == sizeof rec) {
            // A file longer than the record gets here as well, since only its first sizeof rec
            // bytes are read and looked at.
            info_read = true;
            counter = rec.counter;
        }
    }

    // mails.idx against the messages.
    checking(idx_na);
    int rebuild_for = 0;  // repairable findings that a rebuilt index mends
    // Reports one finding and counts it. One rebuild mends all that is counted here, and the count
    // goes to repaired() so that the summary's figures add up. A finding about mails.idx that a
    // rebuild mends must therefore come through here and not call finding() directly.
    auto rebuildable = [&](const std::string& where, const std::string& what) {
        finding(idx_na, where, what, fix::repairable, "baut den Index neu auf, wie hdrtab ihn schreibt");
        ++rebuild_for;
    };
    // The highest number among index records that point at a real message header. any_number keeps
    // an index without such a record apart from one with a real highest number; without one the
    // counter is not judged.
    std::int32_t highest = -1;
    bool any_number = false;
    if (idx_name.empty()) {
        // A missing index is a finding only when there are messages it should list.
        if (!messages.empty())
            rebuildable({}, "fehlt (" + num(static_cast<long long>(messages.size())) + " Nachrichten in mails.msg)");
    } else {
        my_dos::file_typ idx;
        if (!open_held(idx, idx_na)) {
            finding(idx_na, {}, "lässt sich nicht öffnen" + dos_error(my_dos::io), fix::sysop);
        } else {
            const std::int32_t size = my_dos::_filesize(idx);
            // Whole records only; bytes left over are reported as a cut-off end. An index of 400
            // bytes holds 2 records of 185, and the finding names offset 370 with 30 bytes behind
            // it.
            const std::int32_t records = size / static_cast<std::int32_t>(sizeof(mail_header));
            if (size % static_cast<std::int32_t>(sizeof(mail_header)) != 0)
                rebuildable("Offset " + num(std::int64_t{records} * 185),
                            "abgeschnitten: " + num(size % 185) + " Bytes hinter " +
                                counted(records, "ganzen Satz", "ganzen Sätzen") + " zu 185 Bytes");
            // One flag for each message, set when an index record passes all the tests below.
            // Messages whose flag stays false are told as missing from the index.
            std::vector<bool> covered(messages.size());
            std::int64_t previous = -1;
            int bad = 0;
            auto record_finding = [&](std::int32_t k, const std::string& what) {
                // bad counts all damaged records, but only the first ten get a finding of their
                // own. With 14 damaged records, ten are told one by one and a single line after
                // the loop stands for the other 4, so they add eleven to rebuild_for, not
                // fourteen.
                if (++bad <= told_records)
                    rebuildable("Satz " + num(k + 1) + " (Offset " + num(std::int64_t{k} * 185) + ")", what);
            };
            for (std::int32_t k = 0; k < records; ++k) {
                mail_header r{};
                if (my_dos::_blockread(idx, &r, sizeof r) != sizeof r) break;
                const std::int32_t head = r.head_pos;
                auto it = std::lower_bound(messages.begin(), messages.end(), head,
                                           [](const message_at& m, std::int32_t h) { return m.head_pos < h; });
                // lower_bound gives the first message at or behind head. Unless it starts exactly
                // there it is no match, and from here on `it` at the end means that no message
                // header stands at that offset.
                if (it != messages.end() && it->head_pos != head) it = messages.end();
                // Only a record that stands for a message has a number in use.
                if (it != messages.end() && (!any_number || r.nummer > highest)) {
                    // The number counts as in use even if data_pos or size turn out wrong below;
                    // that head_pos hits a message header is enough.
                    highest = r.nummer;
                    any_number = true;
                }
                // The first test that fails names the finding, so a record gets one at most. The
                // order matters: `it` may be looked into only after the test for the end of the
                // list.
                if (head < 0 || head >= msg_size) {
                    record_finding(k,
                                   "head_pos " + num(head) + " zeigt nicht in mails.msg (" + num(msg_size) + " Bytes)");
                } else if (it == messages.end()) {
                    record_finding(k, "head_pos " + num(head) + " zeigt auf keinen Nachrichtenkopf");
                } else if (it->data_pos != r.data_pos || it->size != r.size) {
                    record_finding(k, "data_pos " + num(r.data_pos) + " und size " + num(r.size) +
                                          " passen nicht zur Nachricht (" + num(it->data_pos) + ", " + num(it->size) +
                                          ")");
                } else if (head <= previous) {
                    record_finding(k, "head_pos " + num(head) + " steht nicht in der Reihenfolge von mails.msg");
                } else {
                    covered[static_cast<std::size_t>(std::distance(messages.begin(), it))] = true;
                }
                // Only a record that points at a message header sets the order the next ones
                // follow: a damaged head_pos would otherwise make every intact record after it
                // look out of order and its message look unindexed.
                if (it != messages.end() && head > previous) previous = head;
            }
            my_dos::_close(idx);
            if (bad > told_records) rebuildable({}, "und " + num(bad - told_records) + " weitere Sätze wie die vorigen");
            long long missing = 0;
            std::int32_t first_missing = 0;
            // Keeps the offset of the first uncovered message and counts them all. A message whose
            // own record was found damaged above is uncovered as well, so one bad record can lead
            // to two findings.
            for (std::size_t i = 0; i < messages.size(); ++i)
                if (!covered[i] && missing++ == 0) first_missing = messages[i].head_pos;
            if (missing > 0)
                rebuildable({}, num(missing) + (missing == 1 ? " Nachricht" : " Nachrichten") +
                                    " von mails.msg nicht im Index, die erste bei Offset " + num(first_missing));
        }
    }
    // mails.msg was held against all others up to here, so that the index was compared with a base
    // that stood still. It has to be let go before the repair, as the indexer opens the file
    // itself.
    my_dos::_close(msg);

    // Equal is already too low, because a rebuild numbers from counter on: with 120 as the highest
    // number, a counter of 120 is reported and 121 passes. This one is left to the sysop and not
    // counted in rebuild_for.
    if (info_read && any_number && counter <= highest)
        finding(info_na, "counter (Offset 94)",
                "steht mit " + num(counter) + " nicht hinter der höchsten vergebenen Nummer " + num(highest),
                fix::sysop);

    // One rebuild answers for all the index findings, and none is started when there are none.
    // Without a counter from info.dat it is refused, since the new records could not be numbered.
    if (opts.repair && rebuild_for > 0) {
        if (!info_read) {
            repair_failed(idx_na, "ohne lesbare info.dat vergibt der Index keine Nummern");
        } else if (msgbase::rebuild_index(d.path + "\\", msgbase::progress::errors_only) == 0) {
            repaired(idx_na,
                     "Index neu aufgebaut, " + num(static_cast<long long>(messages.size())) + " Sätze" +
                         (messages.empty() ? std::string() : ", Nummern ab " + num(counter) + " aus info.dat"),
                     rebuild_for);
        } else {
            repair_failed(idx_na, "der Neuaufbau ist misslungen, der alte Index bleibt");
        }
    }
    return true;
}

}  // namespace boxcheck
