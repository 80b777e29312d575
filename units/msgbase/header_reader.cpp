// Header lines of mails.msg: the keywords, their values and the record they fill.
#include "units/msgbase/header_reader.hpp"

#include <array>
#include <cstdio>
#include <limits>
#include <string_view>

#include "platform/dos/dos.hpp"

namespace msgbase {

namespace {

// The keywords in the order they are tried; the first that starts the line decides.
constexpr int max = 7;
constexpr std::array<std::string_view, max> date = {"ABS:", "EMP:", "BET:", "EDA:", "LEN:", "TYP:", "FILE:"};

std::int32_t number_or_zero(std::string_view s) {
    std::int32_t v = 0;
    return my_dos::parse_number(s, v) ? v : 0;
}

std::string_view part(std::string_view s, std::size_t from, std::size_t count) {
    return from >= s.size() ? std::string_view{} : s.substr(from, count);
}

}  // namespace

void normalize_in_place(std::string& line) {
    auto colon = line.find(':');
    if (colon == std::string::npos || colon + 1 == line.size()) return;
    std::size_t rest_at = colon + 1;
    if (line[rest_at] == ' ') ++rest_at;
    std::size_t blanks = 0;
    while (rest_at + blanks + 1 < line.size() && line[rest_at + blanks] == ' ') ++blanks;
    if (rest_at + blanks + 1 == line.size() && line.back() == ' ') {
        // A rest of blanks only keeps one of them.
        line.resize(rest_at);
        line += ' ';
    } else {
        line.erase(rest_at, blanks);
    }
}

std::string normalize(const std::string& line) {
    std::string s = line;
    normalize_in_place(s);
    return s;
}

header_result read_one_header(my_dos::file_typ& f, formats::mail_header& rec, std::string& file_name) {
    if (std::int64_t{my_dos::_filesize(f)} - my_dos::_filepos(f) < 4) return header_result::no_message;

    // Each value goes straight into its field, cut to the field's length; a later line with the
    // same keyword overwrites it, as the last one wins.
    rec.empfaenger = "";
    rec.absender = "";
    rec.betreff = "";
    file_name.clear();
    formats::mail_typ typ = formats::texte;
    std::int32_t laenge = 0;
    std::int32_t jahr = 0, monat = 0, tag = 0, stunde = 0, minute = 0;
    bool privat = false;

    static std::string line;  // one buffer for every line of the run
    for (int lines = 0;;) {
        my_dos::_readln(f, line, 255);
        normalize_in_place(line);
        for (int k = 0; k < max; ++k) {
            std::string_view kw = date[k];
            if (line.compare(0, kw.size(), kw) != 0) continue;
            std::string_view value = std::string_view(line).substr(kw.size());
            if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            switch (k) {
            case 0: rec.absender = value; break;
            case 1:
                rec.empfaenger = value;
                privat = value == "/";
                break;
            case 2: rec.betreff = value; break;
            case 3:
                jahr = number_or_zero(part(value, 0, 4));
                monat = number_or_zero(part(value, 4, 2));
                tag = number_or_zero(part(value, 6, 2));
                stunde = number_or_zero(part(value, 8, 2));
                minute = number_or_zero(part(value, 10, 2));
                break;
            case 4:
                // A negative length would send the next search back before this body.
                laenge = std::max<std::int32_t>(0, number_or_zero(value));
                break;
            case 5: typ = value.empty() ? formats::texte : formats::binaer; break;
            case 6: file_name = value; break;
            }
            break;
        }
        ++lines;
        // An empty first or second line does not end the header.
        if (line.empty() && lines > 2) break;
    }

    rec.privat = privat ? 1 : 0;
    rec.size = laenge;
    rec.datum.jahr = static_cast<std::uint16_t>(jahr);
    rec.datum.tag = static_cast<std::uint16_t>(tag);
    rec.datum.monat = static_cast<std::uint16_t>(monat);
    rec.zeit.stunde = static_cast<std::uint16_t>(stunde);
    rec.zeit.minute = static_cast<std::uint16_t>(minute);
    rec.typ = typ;
    rec.point = 0;
    rec.neu = 1;
    rec.scantage = my_dos::mail_datum();
    rec.scanzeit = my_dos::mail_zeit();
    return header_result::message;
}

info_counter::~info_counter() {
    if (open_) my_dos::_close(f_);
}

void info_counter::open_by_name() {
    my_dos::_assign(f_, my_dos::m_path + "info.dat", my_dos::m_both);
    my_dos::_reset(f_);
    open_ = my_dos::io == 0;
}

void info_counter::change(const std::function<bool(formats::info_typ&)>& change) {
    if (!open_) {
        open_by_name();
        if (!open_) return;
    } else {
        const auto h = static_cast<dos::handle>(f_.handle);
        dos::status s = dos::retry_while_held([&] { return dos::hold_again(h); });
        if (s.error == dos::file_not_found) {
            my_dos::_close(f_);
            open_ = false;
            open_by_name();
            if (!open_) return;
        } else if (!s.good()) {
            my_dos::io = s.error;
            return;
        }
    }
    const auto h = static_cast<dos::handle>(f_.handle);
    // The record is read and written in place: bytes behind it stay as they are, and an older,
    // shorter file reads its missing bytes as 0 and grows to the whole record.
    formats::info_typ fresh{};
    std::size_t got = 0;
    dos::status s = dos::read_at(h, 0, &fresh, sizeof fresh, got);
    std::uint8_t err = s.error;
    if (err == 0) {
        my_dos::info = fresh;
        if (change(my_dos::info)) {
            std::size_t put = 0;
            s = dos::write_at(h, 0, &my_dos::info, sizeof my_dos::info, put);
            err = !s.good() ? s.error : put != sizeof my_dos::info ? dos::disk_full : 0;
        }
    }
    dos::let_go(h);
    my_dos::io = err;
}

header_result get_one_header(my_dos::file_typ& f, formats::mail_header& rec) {
    info_counter numbers;
    return get_one_header(f, rec, numbers);
}

header_result get_one_header(my_dos::file_typ& f, formats::mail_header& rec, info_counter& numbers) {
    static std::string file_name;
    if (read_one_header(f, rec, file_name) == header_result::no_message) return header_result::no_message;
    const formats::mail_typ typ = static_cast<formats::mail_typ>(rec.typ);

    // The number is taken and the counter raised within one open of info.dat, so a mailbox
    // line's change to another field in between cannot be lost.
    bool at_end = false;
    numbers.change([&](formats::info_typ& info) {
        const std::int32_t nummer = info.counter;
        if (nummer == std::numeric_limits<std::int32_t>::max()) {
            // One more would wrap to a negative number and hand numbers out a second time.
            at_end = true;
            return false;
        }
        rec.nummer = nummer;
        if (typ == formats::texte) {
            char name[32];
            int n = std::snprintf(name, sizeof name, "%d.%d", static_cast<int>(nummer), static_cast<int>(nummer % 999));
            rec.name = std::string_view(name, static_cast<std::size_t>(n));
        } else {
            rec.name = file_name;
        }
        info.counter = nummer + 1;
        return true;
    });
    if (my_dos::io != 0) return header_result::info_failed;
    if (at_end) return header_result::counter_at_end;
    return header_result::message;
}

}  // namespace msgbase
