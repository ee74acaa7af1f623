// Writes a benchmark frame: a verbatim 16-bit RGB SGI file of random samples.
//
//   make_frame <horz> <vert> <seed> <outfile>
//
// The header is a real one (magic 474, verbatim, 2 bytes per channel, 3 channels),
// so that peer tools which do interpret it read the same frame toravix does. The
// samples come from splitmix64 seeded with <seed>: the same arguments give the same
// file on every machine, and random content leaves no run of equal pixels for any
// tool to take a shortcut on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

void put16(std::uint8_t* at, unsigned value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value & 0xffu);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: make_frame <horz> <vert> <seed> <outfile>\n");
        return 2;
    }
    const long horz = std::strtol(argv[1], nullptr, 10);
    const long vert = std::strtol(argv[2], nullptr, 10);
    std::uint64_t state = std::strtoull(argv[3], nullptr, 10);
    // The SGI header holds each dimension in 16 bits.
    if (horz <= 0 || vert <= 0 || horz > 0xffff || vert > 0xffff) {
        std::fprintf(stderr, "make_frame: size %ldx%ld is out of range\n", horz, vert);
        return 2;
    }
    std::FILE* f = std::fopen(argv[4], "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "make_frame: cannot create <%s>\n", argv[4]);
        return 1;
    }

    std::uint8_t header[512] = {};
    put16(header + 0, 474);  // magic
    header[2] = 0;           // verbatim, no RLE
    header[3] = 2;           // bytes per channel
    put16(header + 4, 3);    // dimensions
    put16(header + 6, static_cast<unsigned>(horz));
    put16(header + 8, static_cast<unsigned>(vert));
    put16(header + 10, 3);       // channels
    put16(header + 14, 0xffff);  // pixmax, low half of a big-endian 32-bit field
    bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header;

    // Three planes of horz * vert samples, 8 bytes of random bits at a time.
    const auto total = static_cast<std::uint64_t>(6 * horz * vert);
    std::vector<std::uint8_t> chunk(std::size_t{1} << 20);
    for (std::uint64_t done = 0; ok && done < total;) {
        const std::uint64_t len = total - done < chunk.size() ? total - done : chunk.size();
        for (std::size_t i = 0; i < len; i += 8) {
            std::uint64_t bits = splitmix64(state);
            for (std::size_t b = 0; b < 8 && i + b < len; ++b, bits >>= 8) {
                chunk[i + b] = static_cast<std::uint8_t>(bits);
            }
        }
        ok = std::fwrite(chunk.data(), 1, len, f) == len;
        done += len;
    }
    if (std::fclose(f) != 0 || !ok) {
        std::fprintf(stderr, "make_frame: cannot write <%s>\n", argv[4]);
        return 1;
    }
    return 0;
}
