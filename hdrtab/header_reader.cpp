// Header lines of mails.msg: the keywords, their values and the record they fill.
#include "hdrtab/header_reader.hpp"

#include <array>
#include <string_view>

namespace hdrtab {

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

std::string normalize(const std::string& line) {
    auto colon = line.find(':');
    if (colon == std::string::npos || colon + 1 == line.size()) return line;
    std::size_t rest_at = colon + 1;
    if (line[rest_at] == ' ') ++rest_at;
    std::string rest = line.substr(rest_at);
    std::size_t blanks = 0;
    while (blanks + 1 < rest.size() && rest[blanks] == ' ') ++blanks;
    if (blanks + 1 == rest.size() && rest.back() == ' ') {
        rest = " ";
    } else {
        rest.erase(0, blanks);
    }
    return line.substr(0, rest_at) + rest;
}

bool get_one_header(my_dos::file_typ& f, formats::mail_header& rec) {
    if (my_dos::_filesize(f) - my_dos::_filepos(f) < 4) return false;

    std::string empfaenger, absender, betreff, file_name;
    formats::mail_typ typ = formats::texte;
    std::int32_t laenge = 0;
    std::int32_t jahr = 0, monat = 0, tag = 0, stunde = 0, minute = 0;

    for (int lines = 0;;) {
        std::string line;
        my_dos::_readln(f, line, 255);
        line = normalize(line);
        for (int k = 0; k < max; ++k) {
            std::string_view kw = date[k];
            if (line.compare(0, kw.size(), kw) != 0) continue;
            std::string_view value = std::string_view(line).substr(kw.size());
            if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            switch (k) {
            case 0: absender = value; break;
            case 1: empfaenger = value; break;
            case 2: betreff = value; break;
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

    rec.empfaenger = empfaenger;
    rec.absender = absender;
    rec.betreff = betreff;
    rec.privat = empfaenger == "/" ? 1 : 0;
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

    my_dos::read_info();
    std::int32_t nummer = my_dos::info.counter;
    rec.nummer = nummer;
    if (typ == formats::texte) {
        rec.name = my_dos::int2str(nummer) + "." + my_dos::int2str(nummer % 999);
    } else {
        rec.name = file_name;
    }
    my_dos::info.counter = nummer + 1;
    my_dos::write_info();
    return true;
}

}  // namespace hdrtab
