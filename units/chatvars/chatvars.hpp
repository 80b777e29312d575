// The link status constants that the node bridge's port layer carries beside it.
//
// Nothing in the node bridge reads them; they are kept for programs that share the port layer
// and report the state of a link.
#pragma once

#include <cstdint>

namespace chatvars {

constexpr std::uint8_t chat_ok = 1;
constexpr std::uint8_t chat_error = 2;
constexpr std::uint8_t chat_sende = 3;
constexpr std::uint8_t chat_recei = 4;

}  // namespace chatvars
