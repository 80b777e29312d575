// One process as the chat unit of one line and then another, on a swap file of its own: the
// fixture of the tests that look at the records a copy writes and reads.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/swap.hpp"
#include "tests/support/test_support.hpp"
#include "units/chat/chat.hpp"
#include "units/my_dos/my_dos.hpp"

namespace chat_testing {

class chat_records : public ::testing::Test {
protected:
    // The file starts as `file_size` zero bytes: the records alone, or with the lock bytes behind.
    explicit chat_records(std::size_t file_size = formats::swap_writer_size) : size(file_size) {}
    void SetUp() override {
        chat::reset();
        file = (dir / "ch_swap.krl").string();
        test_support::write_bytes(file, std::vector<std::uint8_t>(size, 0));
        my_dos::start_up(my_dos::version::splitchat);
    }
    void TearDown() override { chat::reset(); }
    // The unit as line `line` from now on; what it knows of the other lines stays.
    void as_line(std::uint8_t line) {
        if (chat::swap_file.handle) my_dos::_close(chat::swap_file);
        chat::own_line = line;
        ASSERT_TRUE(chat::open_swap(file));
    }
    // Bytes written into the file behind the unit's back.
    void poke(std::int32_t at, std::vector<std::uint8_t> bytes) {
        int fd = ::open(file.c_str(), O_WRONLY);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    std::size_t size;
    test_support::temp_dir dir;
    std::string file;
};

}  // namespace chat_testing
