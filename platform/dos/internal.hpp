// What the parts of the DOS stand-in share among themselves and show to nobody else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dos {

// The path up to a NUL that ends it.
std::string_view until_nul(std::string_view path);

// The DOS error code for an errno met on the host path.
std::uint8_t error_of_errno(int e, const std::string& host);

// Whether a host file carries the DOS read-only attribute: no write permission bit at all.
bool read_only_mode(unsigned mode);

}  // namespace dos
