// Packing of Y', Cb and Cr into UYVY, the write of the frame, and the frame file:
// a hidden file renamed into place, fd 1, or a device written in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

bool write_uyvy_at(int fd, const std::uint8_t* buf, std::size_t len, std::size_t at) {
    constexpr std::size_t MAX_CHUNK = std::size_t{1} << 30;
    std::size_t done = 0;
    while (done < len) {
        const ssize_t put = pwrite(fd, buf + done, std::min(len - done, MAX_CHUNK),
                                   static_cast<off_t>(at + done));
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

namespace {

// The hidden file being written, for the signal handlers; null when there is none.
const char* volatile pending_temp = nullptr;

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Linux gives up on a chain of more links than this (ELOOP).
constexpr int MAX_LINK_HOPS = 40;

// The hidden name is "." + name + TEMP_SUFFIX; a name longer than NAME_KEPT is cut
// so that the hidden one still fits the 255 bytes a directory entry may hold.
constexpr char TEMP_SUFFIX[] = ".toravix-XXXXXX";
constexpr std::size_t NAME_KEPT = 255 - 1 - (sizeof TEMP_SUFFIX - 1);

void remove_temp_and_die(int sig) {
    const char* temp = pending_temp;
    if (temp != nullptr) {
        unlink(temp);
    }
    // Still blocked while the handler runs: the signal ends the process, with the
    // default action's status, as soon as the handler returns.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

bool copy_path(char* dst, const char* src) {
    const std::size_t len = std::strlen(src);
    if (len >= PATH_MAX) {
        return false;
    }
    std::memcpy(dst, src, len + 1);
    return true;
}

// Follows `path` through symbolic links as open() would. The result is the first
// name that is not a link; it need not exist (a dangling link names a new file).
bool follow_links(const char* path, char* dst) {
    if (!copy_path(dst, path)) {
        return false;
    }
    for (int hops = 0; hops < MAX_LINK_HOPS; ++hops) {
        char target[PATH_MAX];
        const ssize_t got = readlink(dst, target, sizeof target);
        if (got < 0) {
            return errno == EINVAL || errno == ENOENT;  // not a link, or nothing there
        }
        const auto len = static_cast<std::size_t>(got);
        // A relative target is taken from the folder that holds the link.
        const char* slash = std::strrchr(dst, '/');
        const std::size_t keep =
            target[0] == '/' || slash == nullptr ? 0 : static_cast<std::size_t>(slash + 1 - dst);
        if (len >= sizeof target || keep + len >= PATH_MAX) {
            return false;
        }
        std::memcpy(dst + keep, target, len);
        dst[keep + len] = '\0';
    }
    return false;
}

// An existing file keeps its permission bits, and its owner and group as far as the
// caller may set them; a new one gets what open(..., 0666) would give it, not the
// 0600 of mkostemp, since other jobs on a shared folder read the frame.
bool set_owner_and_mode(int fd, const struct stat* old) {
    if (old == nullptr) {
        const mode_t mask = umask(0);
        umask(mask);
        return fchmod(fd, static_cast<mode_t>(0666) & ~mask) == 0;
    }
    // Owner first: changing it clears the set-ID bits that fchmod then puts back.
    if (fchown(fd, old->st_uid, old->st_gid) != 0) {
        (void)fchown(fd, static_cast<uid_t>(-1), old->st_gid);
    }
    return fchmod(fd, old->st_mode & static_cast<mode_t>(07777)) == 0;
}

// In a sticky folder (/tmp) only the owner of a file or of the folder may rename
// over the file: another user's frame there is refused now, not after the work.
// `dir_end` ends the folder's name, copied to the start of out->temp.
bool may_rename_over(output_file* out, char* dir_end) {
    *dir_end = '\0';
    struct stat dir {};
    if (stat(dir_end == out->temp ? "." : out->temp, &dir) != 0) {
        return false;
    }
    const uid_t me = geteuid();
    return (dir.st_mode & S_ISVTX) == 0 || me == 0 || me == dir.st_uid || me == out->st.st_uid;
}

// A regular file, or none yet: a hidden file in the folder of the name open() would
// write, renamed over that name by commit_output.
bool open_replacement(const char* outfile, bool exists, output_file* out) {
    if (!follow_links(outfile, out->path)) {
        return false;
    }
    // The name reached must be the file stat() found: links under /proc/self/fd
    // read as names (of a deleted file, say) that do not lead back to it.
    struct stat now {};
    const bool exists_now = stat(out->path, &now) == 0;
    if (exists_now != exists ||
        (exists && (now.st_dev != out->st.st_dev || now.st_ino != out->st.st_ino))) {
        return false;
    }
    if (exists && faccessat(AT_FDCWD, out->path, W_OK, AT_EACCESS) != 0) {
        return false;
    }
    const char* slash = std::strrchr(out->path, '/');
    const auto dir_len = slash == nullptr ? 0 : static_cast<std::size_t>(slash + 1 - out->path);
    const char* name = out->path + dir_len;
    const std::size_t name_len = std::min(std::strlen(name), NAME_KEPT);
    if (name_len == 0 || dir_len + 1 + name_len + sizeof TEMP_SUFFIX > sizeof out->temp) {
        return false;
    }
    char* at = std::copy_n(out->path, dir_len, out->temp);
    if (exists && !may_rename_over(out, at)) {
        return false;
    }
    *at++ = '.';
    at = std::copy_n(name, name_len, at);
    std::copy_n(TEMP_SUFFIX, sizeof TEMP_SUFFIX, at);  // with its terminating null

    // Signals held while the name is made and published: a handler that ran in
    // between would miss the new file, or read a half-written name.
    sigset_t held;
    sigset_t old_mask;
    sigemptyset(&held);
    for (const int sig : CLEANUP_SIGNALS) {
        sigaddset(&held, sig);
    }
    sigprocmask(SIG_BLOCK, &held, &old_mask);
    out->fd = mkostemp(out->temp, O_CLOEXEC);
    if (out->fd >= 0) {
        out->kind = output_replace;
        pending_temp = out->temp;
    }
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    if (out->fd < 0) {
        return false;
    }
    if (!set_owner_and_mode(out->fd, exists ? &out->st : nullptr)) {
        discard_output(out);
        return false;
    }
    return true;
}

}  // namespace

void guard_output_signals() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction act {};
    act.sa_handler = remove_temp_and_die;
    sigemptyset(&act.sa_mask);
    for (const int sig : CLEANUP_SIGNALS) {
        sigaddset(&act.sa_mask, sig);
    }
    for (const int sig : CLEANUP_SIGNALS) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            sigaction(sig, &act, nullptr);
        }
    }
}

bool open_output(const char* outfile, output_file* out) {
    *out = output_file{};
    out->fd = -1;
    const bool dash = std::strcmp(outfile, "-") == 0;
    const bool exists = !dash && stat(outfile, &out->st) == 0;
    if (!dash && !exists && errno != ENOENT) {
        return false;
    }
    struct stat one {};
    if (dash || (exists && fstat(1, &one) == 0 && one.st_dev == out->st.st_dev &&
                 one.st_ino == out->st.st_ino)) {
        out->kind = output_stdout;
        out->fd = 1;
        return fstat(1, &out->st) == 0;
    }
    if (exists && !S_ISREG(out->st.st_mode)) {
        out->fd = open(outfile, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (out->fd < 0) {
            return false;
        }
        out->kind = output_direct;
        if (fstat(out->fd, &out->st) != 0) {
            discard_output(out);
            return false;
        }
        return true;
    }
    return open_replacement(outfile, exists, out);
}

bool commit_output(output_file* out) {
    switch (out->kind) {
        case output_none:
        case output_stdout:
            break;
        case output_direct:
        case output_replace: {
            const bool closed = close(out->fd) == 0;
            out->fd = -1;
            if (!closed) {
                return false;
            }
            if (out->kind == output_replace) {
                if (rename(out->temp, out->path) != 0) {
                    return false;
                }
                pending_temp = nullptr;
            }
            break;
        }
    }
    out->kind = output_none;
    return true;
}

void discard_output(output_file* out) {
    if (out->kind == output_direct || out->kind == output_replace) {
        if (out->fd >= 0) {
            close(out->fd);
        }
        if (out->kind == output_replace) {
            // Removed before the handlers forget it, so no signal falls in a gap.
            unlink(out->temp);
            pending_temp = nullptr;
        }
    }
    out->kind = output_none;
    out->fd = -1;
}
