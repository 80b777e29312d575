// What an address and a frame's texts mean, written from the frame's description, not from the
// bridge: both bridge targets check the bridge against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/frame.hpp"

namespace bridge_model {

// The box part: the text before the first "@", without one all but the last character.
inline std::string box_of(std::string_view s) {
    const auto at = s.find('@');
    if (at != std::string_view::npos) return std::string(s.substr(0, at));
    return s.empty() ? std::string() : std::string(s.substr(0, s.size() - 1));
}

// The user part: the text after the first "@", without one nothing.
inline std::string alias_of(std::string_view s) {
    const auto at = s.find('@');
    return at == std::string_view::npos ? std::string() : std::string(s.substr(at + 1));
}

// A length beyond the field counts as the field's whole.
template <std::size_t N>
void cut(formats::pstring<N>& s) {
    if (s.len > N) s.len = static_cast<std::uint8_t>(N);
}

}  // namespace bridge_model
