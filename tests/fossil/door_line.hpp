// A door line on a pseudo-terminal, for the terminal layer's tests: the serial backend on its
// terminal side as COM2, the test on the other; the local screen lives in the model only.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/console/console.hpp"
#include "tests/fossil/peers.hpp"
#include "tests/fossil/preamble.hpp"
#include "units/fossil/fossil.hpp"

namespace fossil_test {

class door_line : public ::testing::Test {
protected:
    fossil_peers::pty_pair pty;

    void SetUp() override {
        ASSERT_TRUE(detached);
        setenv("ORBIT_COM2", ("serial " + pty.slave).c_str(), 1);
        fossil::use_variant(fossil::variant::door);
        fossil::set_port(2);
        ASSERT_TRUE(fossil::check_driver(2));
        fossil::old_for = fossil::old_back = 255;
        console::window(1, 1, 80, 25);
        ASSERT_TRUE(fossil::is_carriar());
    }
    void TearDown() override { fossil::deinit_driver(2); }
};

}  // namespace fossil_test
