#include "page_cache.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Counts the pages of the first `len` bytes of `fd` that sit in the page cache.
// Mapping the file faults nothing in: mincore reads the cache, not the mapping.
bool count_resident(int fd, std::size_t len, std::size_t page, std::size_t* resident) {
    *resident = 0;
    if (len == 0) {
        return true;
    }
    void* map = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        return false;
    }
    std::vector<unsigned char> in_core((len + page - 1) / page);
    const bool ok = mincore(map, len, in_core.data()) == 0;
    munmap(map, len);
    for (const unsigned char c : in_core) {
        *resident += c & 1U;
    }
    return ok;
}

}  // namespace

const char* cold_refusal(const char* path) {
    struct statfs fs {};
    if (statfs(path, &fs) != 0) {
        std::string folder = path;
        const std::size_t slash = folder.find_last_of('/');
        folder = slash == std::string::npos ? "." : folder.substr(0, slash + 1);
        if (statfs(folder.c_str(), &fs) != 0) {
            return nullptr;
        }
    }
    // f_type's width and signedness differ between C libraries: compare as unsigned
    // 32-bit magic numbers.
    const auto type = static_cast<std::uint32_t>(fs.f_type);
    if (type == static_cast<std::uint32_t>(TMPFS_MAGIC)) {
        return "tmpfs";
    }
    if (type == static_cast<std::uint32_t>(RAMFS_MAGIC)) {
        return "ramfs";
    }
    return nullptr;
}

bool evict_pages(int fd, eviction* ev) {
    *ev = eviction{};
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return false;
    }
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const auto len = static_cast<std::size_t>(st.st_size);
    ev->pages = (len + page - 1) / page;

    // fdatasync first: DONTNEED skips dirty pages, and starting their writeback
    // would not wait for it. (It works on a descriptor opened for reading.)
    if (fdatasync(fd) != 0) {
        return false;
    }
    // A second pass catches pages that the first found in a CPU's LRU batch, not
    // yet on a list from which they can be dropped.
    for (int pass = 0; pass < 2; ++pass) {
        const int err = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        if (err != 0) {
            errno = err;
            return false;
        }
        // Since Linux 5.2 mincore reports the page cache of a file only to its
        // owner, to a holder of CAP_FOWNER or to one who may write it; anyone else
        // is told that every page is resident, whatever the cache holds, so the
        // count would say nothing.
        ev->checked = geteuid() == 0 || st.st_uid == geteuid();
        if (!ev->checked || !count_resident(fd, len, page, &ev->resident)) {
            ev->checked = false;
            return true;
        }
        if (ev->resident == 0) {
            break;
        }
    }
    return true;
}
