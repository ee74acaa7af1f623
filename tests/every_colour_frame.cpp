// Writes the every-colour frame (every_colour.h) as a 16-bit verbatim RGB SGI file,
// 4096 x 4096: the frame on which two builds are compared colour by colour.
//
//   every_colour_frame <outfile>
#include <cstdio>
#include <vector>

#include "every_colour.h"
#include "fixture.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: every_colour_frame <outfile>\n");
        return 2;
    }
    const std::vector<std::uint8_t> head =
        sgi_header(EVERY_COLOUR_SIDE, EVERY_COLOUR_SIDE, sgi_kind{2, false, 3});
    const std::vector<std::uint8_t> samples = every_colour_samples();
    std::FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool put = std::fwrite(head.data(), 1, head.size(), f) == head.size() &&
                     std::fwrite(samples.data(), 1, samples.size(), f) == samples.size();
    if (std::fclose(f) != 0 || !put) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
