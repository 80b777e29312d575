// The character chart written through the console's character output.
#include "charchart/chart.hpp"

#include "platform/console/console.hpp"

#include <string>

namespace charchart {

void show_chart() {
    for (int c = 0; c <= 255; ++c) {
        console::write(std::to_string(c));
        console::write("   ");
        // The console shows the code as its glyph, or carries out 7, 8, 10 and 13.
        console::write_char(static_cast<std::uint8_t>(c));
        console::writeln();
        console::delay(100);
    }
}

}  // namespace charchart
