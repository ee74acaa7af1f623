// Packing of Y', Cb and Cr into UYVY, and the write of the frame.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "output.h"

void pack_uyvy_plain(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                     std::uint8_t* dst, std::int32_t horz, std::int32_t vert) {
    // Byte i: odd -> Y', a multiple of 4 -> Cb, else Cr; each from a running counter.
    const std::size_t len = 2 * static_cast<std::size_t>(horz) * static_cast<std::size_t>(vert);
    std::size_t ny = 0;
    std::size_t ncb = 0;
    std::size_t ncr = 0;
    for (std::size_t i = 0; i < len; ++i) {
        if (i % 2 == 1) {
            dst[i] = y[ny++];
        } else if (i % 4 == 0) {
            dst[i] = cb[ncb++];
        } else {
            dst[i] = cr[ncr++];
        }
    }
}

void pack_uyvy(const std::uint8_t* __restrict y, const std::uint8_t* __restrict cb,
               const std::uint8_t* __restrict cr, std::uint8_t* __restrict dst, std::int32_t horz,
               std::int32_t vert) {
    const std::size_t pairs = static_cast<std::size_t>(horz) / 2 * static_cast<std::size_t>(vert);
    for (std::size_t k = 0; k < pairs; ++k) {
        dst[4 * k + 0] = cb[k];
        dst[4 * k + 1] = y[2 * k];
        dst[4 * k + 2] = cr[k];
        dst[4 * k + 3] = y[2 * k + 1];
    }
}

bool write_uyvy(int fd, const std::uint8_t* buf, std::size_t len) {
    constexpr std::size_t MAX_CHUNK = std::size_t{1} << 30;
    std::size_t done = 0;
    while (done < len) {
        const ssize_t put = write(fd, buf + done, std::min(len - done, MAX_CHUNK));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}
