// Fuzz target: a files.bbs list through its reader, the description layout and the whole import.
#include "listimport/files_bbs.hpp"
#include "tests/fuzz/list_import_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    list_fuzz::run(data, size, "files.bbs", files_bbs::next_file, true);
    return 0;
}
