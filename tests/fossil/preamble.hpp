// What the driver tests over real lines share: the local console kept off the test's own
// standard input and output before the first driver call, the call helpers and the time
// literals. A test file says `using namespace fossil_test::preamble;` once.
#pragma once

#include <chrono>

#include "platform/console/console.hpp"
#include "tests/fossil/driver_call.hpp"

namespace fossil_test {

// True once the console has let go of standard input and output; a test asserts it so that
// nothing it runs can take the test's terminal.
inline const bool detached = [] {
    console::detach_from_stdio();
    return true;
}();

namespace preamble {
using namespace std::chrono_literals;
using fossil_test::call;
using fossil_test::carrier;
using fossil_test::detached;
}  // namespace preamble

}  // namespace fossil_test
