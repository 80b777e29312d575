// The character chart: every code of the PC character set with its glyph, one a line.
#pragma once

namespace charchart {

// Codes 0 to 255, each as its number, three blanks and the character through the console's
// character output, a line end and a pause of 100 ms.
void show_chart();

}  // namespace charchart
