// Writes the sample frame examples/bars.sgi: 160 x 120, 16-bit RGB, verbatim SGI.
// The top two thirds hold eight full-level colour bars (white, yellow, cyan, green,
// magenta, red, blue, black), the bottom third a grey ramp from black to white.
//
//   make_bars > examples/bars.sgi
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int W = 160;
constexpr int H = 120;

void put16(std::vector<std::uint8_t>& v, std::size_t at, unsigned value) {
    v[at] = static_cast<std::uint8_t>(value >> 8);
    v[at + 1] = static_cast<std::uint8_t>(value & 0xff);
}

void put32(std::vector<std::uint8_t>& v, std::size_t at, unsigned value) {
    put16(v, at, value >> 16);
    put16(v, at + 2, value & 0xffff);
}

}  // namespace

int main() {
    // Header: magic 474 (bytes 0-1), verbatim (2), 2 bytes per channel (3), 3
    // dimensions (4-5), x (6-7), y (8-9), 3 channels (10-11), the pixel range
    // 0..65535 as two big-endian 32-bit numbers (pixmin 12-15, pixmax 16-19), a name
    // (24-103), colour map 0, normal (104-107).
    std::vector<std::uint8_t> file(512 + 6 * W * H, 0);
    put16(file, 0, 474);
    file[2] = 0;
    file[3] = 2;
    put16(file, 4, 3);
    put16(file, 6, W);
    put16(file, 8, H);
    put16(file, 10, 3);
    put32(file, 12, 0);
    put32(file, 16, 0xffff);
    const char name[] = "toravix colour bars";
    for (std::size_t i = 0; i + 1 < sizeof name; ++i) {
        file[24 + i] = static_cast<std::uint8_t>(name[i]);
    }

    static const unsigned bars[8][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0},
                                        {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};
    for (int y = 0; y < H; ++y) {  // y = 0 is the top row
        for (int x = 0; x < W; ++x) {
            unsigned rgb[3];
            if (y < H * 2 / 3) {
                for (int c = 0; c < 3; ++c) {
                    rgb[c] = bars[x * 8 / W][c] * 0xffffu;
                }
            } else {
                rgb[0] = rgb[1] = rgb[2] = static_cast<unsigned>(x * 0xffff / (W - 1));
            }
            // Stored rows run bottom to top.
            const std::size_t index =
                static_cast<std::size_t>(H - 1 - y) * W + static_cast<std::size_t>(x);
            for (int c = 0; c < 3; ++c) {
                put16(file, 512 + 2 * (static_cast<std::size_t>(c) * W * H + index), rgb[c]);
            }
        }
    }
    return std::fwrite(file.data(), 1, file.size(), stdout) == file.size() ? 0 : 1;
}
