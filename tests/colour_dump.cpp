// Converts the every-colour frame and writes, to standard output: the Y', Cb and Cr
// planes from the fast matrix, the same from the plain matrix, then the UYVY frame
// from the fast stages, the fast ones chosen as toravix chooses them (TORAVIX_CPU
// included). Built with other flags than the program, or run on another CPU, it shows
// whether the compiler or the instruction set changed a bit.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "colour.h"
#include "driver.h"
#include "every_colour.h"
#include "fixture.h"

int main() {
    if (!choose_forms(std::getenv("TORAVIX_CPU"))) {
        std::fputs("colour_dump: TORAVIX_CPU names no level\n", stderr);
        return 1;
    }
    constexpr int side = EVERY_COLOUR_SIDE;
    constexpr std::size_t n = std::size_t{side} * side;
    const std::vector<std::uint8_t> samples = every_colour_samples();
    std::vector<std::uint8_t> planes(3 * n), half(n), out(2 * n);
    std::uint8_t table[CLIP_SIZE];
    const std::uint8_t* clip = fill_clip(table);
    auto put = [](const std::vector<std::uint8_t>& v) {
        return std::fwrite(v.data(), 1, v.size(), stdout) == v.size();
    };
    rgb_to_ycbcr_plain(samples.data(), planes.data(), planes.data() + n, planes.data() + 2 * n,
                       side, side, REC_709);
    const std::vector<std::uint8_t> plain = planes;
    run_stages(samples.data(), planes.data(), planes.data() + n, planes.data() + 2 * n, half.data(),
               half.data() + n / 2, out.data(), side, side, clip, &chosen_forms);
    return put(planes) && put(plain) && put(out) ? 0 : 1;
}
