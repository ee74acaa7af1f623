// Reading of the SGI frame: the header is skipped, the planes read whole.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "input.h"

namespace {

// Reads until `len` bytes are in or the file ends. Returns the byte count, or -1
// if a read failed. Linux moves at most about 2 GiB per call, so large frames
// take several calls.
std::int64_t read_fully(int fd, std::uint8_t* dst, std::size_t len) {
    constexpr std::size_t MAX_CHUNK = std::size_t{1} << 30;
    std::size_t done = 0;
    while (done < len) {
        const ssize_t got = read(fd, dst + done, std::min(len - done, MAX_CHUNK));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

}  // namespace

read_result read_sgi_planes(int fd, std::uint8_t* samples, std::int64_t pixels) {
    std::uint8_t header[SGI_HEADER_BYTES];
    const std::int64_t got_header = read_fully(fd, header, sizeof header);
    if (got_header < 0) {
        return read_failed;
    }
    if (pixels == 0) {
        return read_ok;
    }
    if (got_header < static_cast<std::int64_t>(sizeof header)) {
        return read_short;
    }
    const std::size_t len = SGI_BYTES_PER_PIXEL * static_cast<std::size_t>(pixels);
    const std::int64_t got = read_fully(fd, samples, len);
    if (got < 0) {
        return read_failed;
    }
    return static_cast<std::size_t>(got) < len ? read_short : read_ok;
}
