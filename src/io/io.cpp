// Whole-buffer reads and writes: the one loop every transfer of the program goes
// through.
#include "io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr std::size_t MAX_CHUNK = std::size_t{1} << 30;
constexpr std::int64_t WHERE_IT_STANDS = -1;

// Reads into `dst` (`reading`), else writes from `src`; at `at`, or where `fd` stands
// for WHERE_IT_STANDS. Stops at a transfer of nothing: the end of the file for a
// read, a failure for a write. Returns the count moved, or -1 if a call failed.
std::int64_t transfer(int fd, bool reading, std::uint8_t* dst, const std::uint8_t* src,
                      std::size_t len, std::int64_t at) {
    std::size_t done = 0;
    while (done < len) {
        const std::size_t piece = std::min(len - done, MAX_CHUNK);
        const off_t where = static_cast<off_t>(at + static_cast<std::int64_t>(done));
        ssize_t moved = 0;
        if (reading) {
            moved = at < 0 ? read(fd, dst + done, piece) : pread(fd, dst + done, piece, where);
        } else {
            moved = at < 0 ? write(fd, src + done, piece) : pwrite(fd, src + done, piece, where);
        }
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved < 0) {
            return -1;
        }
        if (moved == 0) {
            break;
        }
        done += static_cast<std::size_t>(moved);
    }
    return static_cast<std::int64_t>(done);
}

}  // namespace

std::int64_t read_all(int fd, std::uint8_t* dst, std::size_t len) {
    return transfer(fd, true, dst, nullptr, len, WHERE_IT_STANDS);
}

std::int64_t read_all_at(int fd, std::uint8_t* dst, std::size_t len, std::uint64_t at) {
    return transfer(fd, true, dst, nullptr, len, static_cast<std::int64_t>(at));
}

bool write_all(int fd, const std::uint8_t* src, std::size_t len) {
    return transfer(fd, false, nullptr, src, len, WHERE_IT_STANDS) ==
           static_cast<std::int64_t>(len);
}

bool write_all_at(int fd, const std::uint8_t* src, std::size_t len, std::uint64_t at) {
    return transfer(fd, false, nullptr, src, len, static_cast<std::int64_t>(at)) ==
           static_cast<std::int64_t>(len);
}
