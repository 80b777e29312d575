// A caller whose side of the connection no longer takes anything (a client that died, a box
// that closed its end): the door's next byte ends the call, it does not end the door. The
// carrier is gone at once, while the caller's side still looks open for reading, so the write
// itself is what tells.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/fossil/driver_call.hpp"

namespace {

using fossil_test::call;

TEST(fossil_dead_caller, a_byte_sent_to_a_caller_who_takes_nothing_drops_the_carrier) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const int line = 143;
    ASSERT_EQ(::dup2(sv[0], line), line);
    ::close(sv[0]);
    ::fcntl(line, F_SETFL, O_NONBLOCK);
    ::setenv("ORBIT_COM13", ("fd " + std::to_string(line)).c_str(), 1);
    const int port = 12;
    ASSERT_EQ(call(port, 0x04).ax, 0x1954);
    ASSERT_TRUE(fossil_test::carrier(port));
    call(port, 0x01, 'a');
    call(port, 0x08);  // waits until the byte is on the line
    ASSERT_TRUE(fossil_test::carrier(port)) << "a caller who reads has the carrier";
    char got = 0;
    ASSERT_EQ(::read(sv[1], &got, 1), 1);
    EXPECT_EQ(got, 'a');

    // The caller takes nothing more; it could still send.
    ASSERT_EQ(::shutdown(sv[1], SHUT_RD), 0);
    call(port, 0x01, 'b');
    call(port, 0x08);  // the byte goes out, or fails to
    EXPECT_FALSE(fossil_test::carrier(port)) << "the carrier outlived a failed send";
    // Sending on without a carrier is harmless: nothing goes out, nothing stops.
    call(port, 0x01, 'c');
    EXPECT_FALSE(fossil_test::carrier(port));
    call(port, 0x05);
    ::close(sv[1]);
    ::close(line);
    ::unsetenv("ORBIT_COM13");
}

}  // namespace
