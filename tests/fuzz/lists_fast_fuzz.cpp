// Fast fuzz target: the list readers of both importers and the description layout, in memory.
//
// The input is a list file; the first byte says where its bytes are cut in two for the
// piecewise reader. Properties:
//   - the list as lines: the same whether read whole or piece by piece; no line longer than 255
//     characters, none holding a line feed or the ^Z that ends the text
//   - files.bbs: each file line gives a name without blank, never empty, and the description
//     behind it without leading blank; lines that are empty or begin with a blank give nothing
//   - text list: each pair of lines gives the name and the description, whole; the reader ends
//   - every description through the layout as the import does it: the breaks end within a
//     bounded number of rounds, the text stays within a line of 255 characters, and after the
//     conversion no CR LF is left
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "listimport/files_bbs.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "textimport/txt_list.hpp"
#include "units/importer/importer.hpp"

namespace {

void check_layout(std::string d) {
    FUZZ_CHECK("layout-from-a-line", d.size() <= importer::max_line);
    int rounds = 0;
    while (importer::insert_break(d)) {
        FUZZ_CHECK("layout-break-ends", ++rounds <= 200);
        FUZZ_CHECK("layout-within-line", d.size() <= importer::max_line);
        if (rounds > 200) return;
    }
    importer::convert_breaks(d);
    FUZZ_CHECK("layout-converted", d.find("\r\n") == std::string::npos && d.size() <= importer::max_line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t cut = data[0] % (bytes.size() + 1);

    const std::vector<std::string> lines = importer::dos_text_lines(bytes);
    importer::text_reader reader;
    reader.feed(bytes.substr(0, cut));
    reader.feed(bytes.substr(cut));
    FUZZ_CHECK("lines-piecewise-same", reader.finish() == lines);
    for (const std::string& l : lines) {
        FUZZ_CHECK("lines-within-255", l.size() <= importer::max_line);
        FUZZ_CHECK("lines-no-line-feed", l.find('\n') == std::string::npos);
        FUZZ_CHECK("lines-no-end-mark", l.find('\x1a') == std::string::npos);
    }

    // files.bbs
    {
        importer::text_list list{lines, 0};
        std::string name, description;
        std::size_t files = 0, before = 0;
        while (files_bbs::next_file(list, name, description)) {
            FUZZ_CHECK("bbs-reader-moves", list.next > before && list.next <= lines.size());
            const std::string& line = lines[list.next - 1];
            FUZZ_CHECK("bbs-file-line", !line.empty() && line.front() != ' ');
            for (std::size_t k = before; k + 1 < list.next; ++k)
                FUZZ_CHECK("bbs-passed-over", lines[k].empty() || lines[k].front() == ' ');
            FUZZ_CHECK("bbs-name",
                       !name.empty() && name.find(' ') == std::string::npos && line.compare(0, name.size(), name) == 0);
            FUZZ_CHECK("bbs-description",
                       description.empty() ||
                           (description.front() != ' ' && line.size() >= description.size() &&
                            line.compare(line.size() - description.size(), std::string::npos, description) == 0));
            check_layout(description);
            before = list.next;
            ++files;
        }
        for (std::size_t k = before; k < lines.size(); ++k)
            FUZZ_CHECK("bbs-nothing-missed", lines[k].empty() || lines[k].front() == ' ');
        FUZZ_CHECK("bbs-count", files <= lines.size());
    }

    // text list
    {
        importer::text_list list{lines, 0};
        std::string name, description;
        std::size_t pairs = 0;
        while (txt_list::next_file(list, name, description)) {
            FUZZ_CHECK("txt-bounded", ++pairs <= lines.size());
            if (pairs > lines.size()) break;
            const std::size_t k = 2 * (pairs - 1);
            FUZZ_CHECK("txt-name", k < lines.size() && name == lines[k]);
            FUZZ_CHECK("txt-description", k + 1 < lines.size() ? description == lines[k + 1] : description.empty());
            check_layout(description);
        }
        FUZZ_CHECK("txt-all-pairs", pairs == (lines.size() + 1) / 2);
    }
    return 0;
}
