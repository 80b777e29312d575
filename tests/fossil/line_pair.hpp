// An in-process line for tests of the FOSSIL layer: a socket pair, one end behind the driver's
// `fd` backend on a COM port, the other end in the test's hands as the caller.
//
//   fossil_test::line_pair line(3);              // ORBIT_COM3 = "fd N" for as long as `line` lives
//   fossil::set_port(3); fossil::check_driver(3); // or init_fossil(3), or int14 on port 2
//   line.type("j\r");                            // the caller's keys, there for the door's next read
//   fossil::writestrxy(1, 1, "Hallo", 14, 0);
//   EXPECT_EQ(line.sent(), "\x1b[01;01H\x1b[1;33;40mHallo");
//   line.hang_up();                              // the carrier is gone at the next carrier test
//
// Everything is deterministic: the door's writes are in the pair when its calls return (sent()
// has the driver hand over its transmit ring first), and the
// caller's bytes are in it before the door's next call, so nothing waits or sleeps. The pair
// holds a few hundred kilobytes in each direction; a test that lets a door send more takes
// sent() in between. The extra words of the setting are those of any port ("telnet", "utf8").
// Links with `fossil_line_pair`.
#pragma once

#include <string>
#include <string_view>

namespace fossil_test {

class line_pair {
public:
    // COM port `com`, counted from 1 as init_fossil and ORBIT_COM<n> count; `words` follow the
    // descriptor in the setting. The port's previous setting comes back with the destructor.
    explicit line_pair(int com, std::string_view words = {});
    ~line_pair();  // releases the port (function 05h) and closes both ends
    line_pair(const line_pair&) = delete;
    line_pair& operator=(const line_pair&) = delete;

    int com() const { return com_; }
    int caller_fd() const { return caller_; }  // the caller's end, for a test's own reads/writes
    int door_fd() const { return door_; }      // the descriptor the `fd` backend serves

    // The caller types these bytes.
    void type(std::string_view bytes);
    // Everything the door has sent since the last call; never waits.
    std::string sent();
    // The caller goes away: no more bytes from it, and the door's next carrier test finds none.
    // What the door still sends can be taken with sent().
    void hang_up();
    // Whether the door has hung up (DTR lowered).
    bool door_hung_up() const;

private:
    int com_;
    int door_ = -1, caller_ = -1;
    unsigned long door_inode_ = 0;
    bool had_setting_ = false;
    std::string old_setting_;
};

}  // namespace fossil_test
