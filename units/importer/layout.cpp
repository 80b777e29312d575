// The description's layout: breaks before column 78, then blank padding in place of the breaks.
#include <cstdint>
#include <string>

#include "units/importer/importer.hpp"

namespace importer {

namespace {

constexpr std::uint8_t bs = 8, lf = 10, cr = 13;

bool non_advancing(std::uint8_t c) { return c == bs || c == lf || c == cr; }

bool break_character(std::uint8_t c) {
    return c == bs || c == cr || c == ' ' || c == ',' || c == '-' || c == '.' || c == '/';
}

std::uint8_t at(const std::string& s, std::size_t pos) {  // 1-based
    return static_cast<std::uint8_t>(s[pos - 1]);
}

}  // namespace

bool insert_break(std::string& s) {
    std::size_t col = 0;
    for (std::size_t i = 1; i <= s.size(); ++i) {
        const std::uint8_t c = at(s, i);
        if (!non_advancing(c)) ++col;
        if (c == cr) col = 0;
        if (c == bs && col > 0) --col;
        if (col < line_width) continue;
        // The 78th column is reached at i; a line that ends right here, at a CR or at the end
        // of the text, fills its screen line exactly and needs no break.
        if (i < s.size() && at(s, i + 1) != cr) {
            const std::size_t lowest = i > look_back ? i - look_back : 1;
            for (std::size_t j = i; j >= lowest; --j) {
                if (!break_character(at(s, j))) continue;
                const bool drop = at(s, j) == ' ';
                const std::size_t keep = drop ? j - 1 : j;
                // Past the capacity the CR LF would be cut off again and the text stay as it
                // was, so the caller's repetition would never end: no break, the line wraps.
                if (keep + 2 > max_line) break;
                std::string broken = s.substr(0, keep);
                broken += "\r\n";
                broken += s.substr(j);
                if (broken.size() > max_line) broken.resize(max_line);
                s = std::move(broken);
                return true;
            }
        }
        col = 0;
    }
    return false;
}

void convert_breaks(std::string& s) {
    for (auto p = s.find("\r\n"); p != std::string::npos; p = s.find("\r\n")) {
        std::string head = s.substr(0, p);
        head.append(line_width - head.size() % line_width, ' ');
        head += s.substr(p + 2);
        if (head.size() > max_line) head.resize(max_line);
        s = std::move(head);
    }
}

}  // namespace importer
