// Writes the Y', Cb and Cr planes of the every-colour frame to standard output, first
// from the fast matrix, then from the plain one. Built with other optimisation and
// instruction-set flags than the program, it shows whether the compiler changed a bit.
#include <cstdio>
#include <vector>

#include "colour.h"
#include "every_colour.h"

int main() {
    constexpr std::size_t n = std::size_t{EVERY_COLOUR_SIDE} * EVERY_COLOUR_SIDE;
    const std::vector<std::uint8_t> samples = every_colour_samples();
    std::vector<std::uint8_t> planes(3 * n);
    for (int plain = 0; plain < 2; ++plain) {
        (plain ? rgb_to_ycbcr_plain : rgb_to_ycbcr)(samples.data(), planes.data(), planes.data() + n,
                                                   planes.data() + 2 * n, EVERY_COLOUR_SIDE,
                                                   EVERY_COLOUR_SIDE);
        if (std::fwrite(planes.data(), 1, planes.size(), stdout) != planes.size()) {
            return 1;
        }
    }
    return 0;
}
