// Packing of Y', Cb and Cr into UYVY, the write of the frame, and the frame file:
// a hidden file renamed into place, fd 1, or a device written in place; and the
// signal handlers that remove the hidden file.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "input.h"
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

namespace {

// Pairs k .. pairs - 1, one at a time; the baseline build vectorises the loop.
inline void pack_pairs(const std::uint8_t* __restrict y, const std::uint8_t* __restrict cb,
                       const std::uint8_t* __restrict cr, std::uint8_t* __restrict dst,
                       std::size_t k, std::size_t pairs) {
    for (; k < pairs; ++k) {
        dst[4 * k + 0] = cb[k];
        dst[4 * k + 1] = y[2 * k];
        dst[4 * k + 2] = cr[k];
        dst[4 * k + 3] = y[2 * k + 1];
    }
}

std::size_t pair_count(std::int32_t horz, std::int32_t vert) {
    return static_cast<std::size_t>(horz) / 2 * static_cast<std::size_t>(vert);
}

}  // namespace

#if defined(__x86_64__)
namespace {

// The two-source byte permute of AVX-512 VBMI picks from 128 bytes: 64 Y' (0..63),
// then 32 Cb (64..95) and 32 Cr (96..127), the sources of 32 pairs. Output byte j of
// the half that starts at pair `first` is byte j % 4 of pair first + j / 4.
struct byte_picks {
    std::uint8_t at[64];
};
constexpr byte_picks uyvy_picks(int first) {
    byte_picks p{};
    for (int j = 0; j < 64; ++j) {
        const int k = first + j / 4;
        const int from[4] = {64 + k, 2 * k, 96 + k, 2 * k + 1};
        p.at[j] = static_cast<std::uint8_t>(from[j % 4]);
    }
    return p;
}
alignas(64) constexpr byte_picks PICK_FIRST = uyvy_picks(0);
alignas(64) constexpr byte_picks PICK_SECOND = uyvy_picks(16);

// 32 pairs a step, 128 bytes of output; returns the pairs done. (GCC 12 warns of the
// undefined operand inside its own _mm512_inserti64x4, a false alarm.)
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512vbmi"))) inline std::size_t pack_avx512(
    const std::uint8_t* __restrict y, const std::uint8_t* __restrict cb,
    const std::uint8_t* __restrict cr, std::uint8_t* __restrict dst, std::size_t pairs) {
    const __m512i first = _mm512_load_si512(PICK_FIRST.at);
    const __m512i second = _mm512_load_si512(PICK_SECOND.at);
    std::size_t k = 0;
    for (; k + 32 <= pairs; k += 32) {
        const __m512i luma = _mm512_loadu_si512(y + 2 * k);
        const __m512i chroma = _mm512_inserti64x4(
            _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb + k))),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cr + k)), 1);
        _mm512_storeu_si512(dst + 4 * k, _mm512_permutex2var_epi8(luma, first, chroma));
        _mm512_storeu_si512(dst + 4 * k + 64, _mm512_permutex2var_epi8(luma, second, chroma));
    }
    return k;
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

__attribute__((target("default"))) void pack_uyvy(const std::uint8_t* __restrict y,
                                                  const std::uint8_t* __restrict cb,
                                                  const std::uint8_t* __restrict cr,
                                                  std::uint8_t* __restrict dst, std::int32_t horz,
                                                  std::int32_t vert) {
    pack_pairs(y, cb, cr, dst, 0, pair_count(horz, vert));
}

// Where the CPU has AVX-512 BW and VBMI (the version is chosen by F, as the
// matrix's is: GCC takes no version for VBMI).
__attribute__((target("avx512f"))) void pack_uyvy(const std::uint8_t* __restrict y,
                                                  const std::uint8_t* __restrict cb,
                                                  const std::uint8_t* __restrict cr,
                                                  std::uint8_t* __restrict dst, std::int32_t horz,
                                                  std::int32_t vert) {
    const std::size_t pairs = pair_count(horz, vert);
    std::size_t k = 0;
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi")) {
        k = pack_avx512(y, cb, cr, dst, pairs);
    }
    pack_pairs(y, cb, cr, dst, k, pairs);
}
#else
void pack_uyvy(const std::uint8_t* __restrict y, const std::uint8_t* __restrict cb,
               const std::uint8_t* __restrict cr, std::uint8_t* __restrict dst, std::int32_t horz,
               std::int32_t vert) {
    pack_pairs(y, cb, cr, dst, 0, pair_count(horz, vert));
}
#endif

namespace {

// Writes all `len` bytes, in pieces of at most 1 GiB, retrying short writes and
// interruptions: at offset `at` with pwrite, or where `fd` stands when `at` is -1.
bool write_all(int fd, const std::uint8_t* buf, std::size_t len, off_t at) {
    constexpr std::size_t MAX_CHUNK = std::size_t{1} << 30;
    std::size_t done = 0;
    while (done < len) {
        const std::size_t piece = std::min(len - done, MAX_CHUNK);
        const ssize_t put = at < 0 ? write(fd, buf + done, piece)
                                   : pwrite(fd, buf + done, piece, at + static_cast<off_t>(done));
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

}  // namespace

bool write_uyvy(int fd, const std::uint8_t* buf, std::size_t len) {
    return write_all(fd, buf, len, -1);
}

bool write_uyvy_at(int fd, const std::uint8_t* buf, std::size_t len, std::size_t at) {
    return write_all(fd, buf, len, static_cast<off_t>(at));
}

namespace {

// The frame file being written, for the signal handlers; null when there is none.
const output_file* volatile pending = nullptr;

// Every signal whose default action ends the process, but SIGPIPE and SIGXFSZ (ignored:
// failed writes), SIGKILL and SIGSTOP (not to be caught); the real-time signals are
// added by fatal_signals, SIGRTMIN not being a constant.
constexpr int FATAL_SIGNALS[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE,  SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

void fatal_signals(sigset_t* set) {
    sigemptyset(set);
    for (const int sig : FATAL_SIGNALS) {
        sigaddset(set, sig);
    }
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        sigaddset(set, sig);
    }
}

// The handler's stack, so that it runs even when the fault is the stack's own end.
alignas(16) char handler_stack[64 << 10];

// Linux gives up on a chain of more links than this (ELOOP).
constexpr int MAX_LINK_HOPS = 40;

// The hidden name is "." + name + TEMP_SUFFIX, its Xs made random; a name longer than
// NAME_KEPT is cut so that the hidden one still fits a directory entry's 255 bytes.
constexpr char TEMP_SUFFIX[] = ".toravix-XXXXXX";
constexpr std::size_t TEMP_LEN = sizeof TEMP_SUFFIX - 1;
constexpr std::size_t RANDOM_LEN = 6;
constexpr std::size_t NAME_KEPT = NAME_MAX - 1 - TEMP_LEN;

// Whether `name` has the form of a hidden file: after a fault the handler may be
// looking at damaged memory, and it must not remove anything else.
bool looks_hidden(const char* name) {
    std::size_t len = 0;
    while (len <= NAME_MAX && name[len] != '\0') {
        ++len;
    }
    if (name[0] != '.' || len < 1 + TEMP_LEN || len > NAME_MAX) {
        return false;
    }
    const char* tail = name + len - TEMP_LEN;
    for (std::size_t i = 0; i < TEMP_LEN - RANDOM_LEN; ++i) {
        if (tail[i] != TEMP_SUFFIX[i]) {
            return false;
        }
    }
    return true;
}

// Async-signal-safe: reads only `pending` and what it points to, calls only unlinkat,
// signal, raise and sigprocmask.
void remove_temp_and_die(int sig) {
    const output_file* const out = pending;
    if (out != nullptr && looks_hidden(out->temp)) {
        unlinkat(out->dir, out->temp, 0);
    }
    // The default action now: raised while the handler holds it, it is delivered the
    // moment it alone is let through, ahead of any other held signal.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

bool copy_path(char* dst, const char* src) {
    const std::size_t len = std::strlen(src);
    if (len >= PATH_MAX) {
        return false;
    }
    std::memcpy(dst, src, len + 1);
    return true;
}

// The kernel's protected-symlinks rule for the link at `link`, whose folder is its
// first `dir_len` bytes (none: the current folder): a link in a folder that is both
// sticky and world-writable is followed only when it is the caller's own (by
// effective uid) or belongs to the folder's owner. toravix reads links itself, where
// the kernel's own check never applies, so it applies the rule itself, on every
// machine, root included.
bool may_follow(const char* link, std::size_t dir_len) {
    struct stat lst {};
    if (lstat(link, &lst) != 0) {
        return false;
    }
    char dir[PATH_MAX];
    if (dir_len == 0) {
        std::memcpy(dir, ".", 2);
    } else {
        std::memcpy(dir, link, dir_len);
        dir[dir_len] = '\0';
    }
    struct stat folder {};
    if (stat(dir, &folder) != 0) {
        return false;
    }
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    return !shared || lst.st_uid == geteuid() || lst.st_uid == folder.st_uid;
}

// The folders on the way to the last part of `path`: the kernel follows each one
// that is a link as it walks the path, and each is held to may_follow as the last
// part is (/tmp/shared/sub/frame.uyvy, with "sub" another user's link to /etc).
bool may_walk(const char* path) {
    const char* last = std::strrchr(path, '/');
    const std::size_t end = last == nullptr ? 0 : static_cast<std::size_t>(last - path);
    char prefix[PATH_MAX];
    std::size_t dir_len = path[0] == '/' ? 1 : 0;  // "/tmp": in the folder "/"
    for (std::size_t i = 1; i <= end; ++i) {
        if (path[i] != '/' || path[i - 1] == '/') {
            continue;
        }
        std::memcpy(prefix, path, i);
        prefix[i] = '\0';
        struct stat st {};
        if (lstat(prefix, &st) == 0 && S_ISLNK(st.st_mode) && !may_follow(prefix, dir_len)) {
            return false;
        }
        dir_len = i + 1;
    }
    return true;
}

// Follows `path` through symbolic links as open() would, where may_follow lets it.
// The result is the first name that is not a link; it need not exist (a dangling
// link names a new file). False for a link not to be followed.
bool follow_links(const char* path, char* dst) {
    if (!copy_path(dst, path)) {
        return false;
    }
    for (int hops = 0; hops < MAX_LINK_HOPS; ++hops) {
        if (!may_walk(dst)) {
            return false;
        }
        char target[PATH_MAX];
        const ssize_t got = readlink(dst, target, sizeof target);
        if (got < 0) {
            return errno == EINVAL || errno == ENOENT;  // not a link, or nothing there
        }
        const auto len = static_cast<std::size_t>(got);
        // A relative target is taken from the folder that holds the link.
        const char* slash = std::strrchr(dst, '/');
        const std::size_t dir_len =
            slash == nullptr ? 0 : static_cast<std::size_t>(slash + 1 - dst);
        if (!may_follow(dst, dir_len)) {
            return false;
        }
        const std::size_t keep = target[0] == '/' ? 0 : dir_len;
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
// 0600 it was made with, since other jobs on a shared folder read the frame.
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

// An existing file the caller may replace: one it may write (a read-only frame is
// refused, not replaced), and one with a write bit at all. The bits count even for
// root and even where the access check says yes (a network share that leaves
// permissions to its server). In a sticky folder (/tmp) only the owner of a file or
// of the folder may rename over the file: another user's frame there is refused now,
// not after the work.
bool may_replace(const output_file* out) {
    if ((out->st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
        faccessat(out->dir, out->name, W_OK, AT_EACCESS) != 0) {
        return false;
    }
    struct stat dir {};
    if (fstat(out->dir, &dir) != 0) {
        return false;
    }
    const uid_t me = geteuid();
    return (dir.st_mode & S_ISVTX) == 0 || me == 0 || me == dir.st_uid || me == out->st.st_uid;
}

// The Xs at the end of `temp` made random: from getrandom, or failing that from the
// clock and the process id (the exclusive create below catches a clash either way).
void randomise(char* xs) {
    static constexpr char LETTERS[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uint8_t noise[RANDOM_LEN] = {};
    if (getrandom(noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        auto mix = static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(getpid())
                                                                 << 32;
        for (std::uint8_t& b : noise) {
            mix = mix * 6364136223846793005u + 1442695040888963407u;
            b = static_cast<std::uint8_t>(mix >> 56);
        }
    }
    for (std::size_t i = 0; i < RANDOM_LEN; ++i) {
        xs[i] = LETTERS[noise[i] % (sizeof LETTERS - 1)];
    }
}

// Makes the hidden file in out->dir, with the handled signals held while the name is
// made and published: a handler that ran in between would miss the new file, or read
// a half-written name.
bool create_temp(output_file* out) {
    const std::size_t name_len = std::min(std::strlen(out->name), NAME_KEPT);
    out->temp[0] = '.';
    char* at = std::copy_n(out->name, name_len, out->temp + 1);
    std::copy_n(TEMP_SUFFIX, sizeof TEMP_SUFFIX, at);  // with its terminating null
    char* xs = at + TEMP_LEN - RANDOM_LEN;

    sigset_t held;
    sigset_t old_mask;
    fatal_signals(&held);
    sigprocmask(SIG_BLOCK, &held, &old_mask);
    constexpr int ATTEMPTS = 100;
    for (int i = 0; i < ATTEMPTS && out->fd < 0; ++i) {
        randomise(xs);
        out->fd =
            openat(out->dir, out->temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out->fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (out->fd >= 0) {
        out->kind = output_replace;
        pending = out;
    }
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return out->fd >= 0;
}

// A regular file, or none yet: a hidden file in the folder of the name open() would
// write, renamed over that name by commit_output.
bool open_replacement(bool exists, output_file* out) {
    const char* slash = std::strrchr(out->path, '/');
    const char* name = slash == nullptr ? out->path : slash + 1;
    const std::size_t name_len = std::strlen(name);
    if (name_len == 0 || name_len > NAME_MAX) {
        return false;
    }
    std::memcpy(out->name, name, name_len + 1);
    char dir[PATH_MAX];
    const std::size_t dir_len = slash == nullptr ? 0 : static_cast<std::size_t>(slash - out->path);
    if (slash == nullptr) {
        std::memcpy(dir, ".", 2);
    } else {
        std::memcpy(dir, out->path, std::max<std::size_t>(dir_len, 1));  // "/x": the folder "/"
        dir[std::max<std::size_t>(dir_len, 1)] = '\0';
    }
    out->dir = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (out->dir < 0) {
        return false;
    }
    // The name reached must be the file stat() found: links under /proc/self/fd read
    // as names (of a deleted file, say) that do not lead back to it.
    struct stat now {};
    const bool exists_now = fstatat(out->dir, out->name, &now, AT_SYMLINK_NOFOLLOW) == 0;
    const bool same = exists_now == exists &&
                      (!exists || (now.st_dev == out->st.st_dev && now.st_ino == out->st.st_ino));
    if (!same || (exists && !may_replace(out)) || !create_temp(out)) {
        close(out->dir);
        out->dir = -1;
        return false;
    }
    if (!set_owner_and_mode(out->fd, exists ? &out->st : nullptr)) {
        discard_output(out);
        return false;
    }
    return true;
}

// A device or a FIFO: written in place. The name the links lead to is opened without
// following a link there, so a link put in its place since is not followed; a name
// that does not lead back (a descriptor's link under /proc, "pipe:[...]") is opened
// as given.
bool open_in_place(const char* outfile, output_file* out) {
    struct stat at {};
    const bool named = lstat(out->path, &at) == 0 && !S_ISLNK(at.st_mode);
    out->fd = open(named ? out->path : outfile,
                   O_WRONLY | O_NOCTTY | O_CLOEXEC | (named ? O_NOFOLLOW : 0));
    if (out->fd < 0) {
        return false;
    }
    out->kind = output_direct;
    struct stat now {};
    if (fstat(out->fd, &now) != 0 || now.st_dev != out->st.st_dev || now.st_ino != out->st.st_ino) {
        discard_output(out);
        return false;
    }
    out->st = now;
    return true;
}

}  // namespace

void guard_output_signals() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    stack_t alt{};
    alt.ss_sp = handler_stack;
    alt.ss_size = sizeof handler_stack;
    struct sigaction act {};
    act.sa_handler = remove_temp_and_die;
    act.sa_flags = sigaltstack(&alt, nullptr) == 0 ? SA_ONSTACK : 0;
    fatal_signals(&act.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        // Only a default action is replaced: an ignored signal stays ignored, and a
        // handler installed before main (a sanitizer's) stays in place.
        struct sigaction old {};
        if (sigismember(&act.sa_mask, sig) == 1 && sigaction(sig, nullptr, &old) == 0 &&
            (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL) {
            sigaction(sig, &act, nullptr);
        }
    }
}

bool fifo_is_output(const char* infile, const char* outfile) {
    struct stat in {};
    struct stat out {};
    if (stat(infile, &in) != 0 || !S_ISFIFO(in.st_mode)) {
        return false;
    }
    const bool found =
        std::strcmp(outfile, "-") == 0 ? fstat(1, &out) == 0 : stat(outfile, &out) == 0;
    return found && out.st_dev == in.st_dev && out.st_ino == in.st_ino;
}

bool open_output(const char* outfile, output_file* out, bool stdout_open) {
    *out = output_file{};
    out->fd = -1;
    out->dir = -1;
    const bool dash = std::strcmp(outfile, "-") == 0;
    if (!dash && !follow_links(outfile, out->path)) {
        return false;
    }
    const bool exists = !dash && stat(outfile, &out->st) == 0;
    if (!dash && !exists && errno != ENOENT) {
        return false;
    }
    struct stat one {};
    if (dash || (exists && fstat(1, &one) == 0 && one.st_dev == out->st.st_dev &&
                 one.st_ino == out->st.st_ino)) {
        out->kind = output_stdout;
        out->fd = stdout_open ? 1 : -1;
        return fstat(1, &out->st) == 0;
    }
    if (exists && !S_ISREG(out->st.st_mode)) {
        return open_in_place(outfile, out);
    }
    return open_replacement(exists, out);
}

bool output_holds_sgi(const output_file* out) {
    struct stat now {};
    if (out->kind != output_replace || out->st.st_size < static_cast<off_t>(SGI_HEADER_BYTES) ||
        fstatat(out->dir, out->name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode) ||
        now.st_dev != out->st.st_dev || now.st_ino != out->st.st_ino) {
        return false;
    }
    // O_NONBLOCK: should a FIFO take the file's place after all, the open does not wait.
    const int fd =
        openat(out->dir, out->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;  // not readable to the caller: nothing to tell by
    }
    std::uint8_t hdr[SGI_HEADER_BYTES];
    struct stat opened {};
    const bool regular = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    const bool got = regular && pread(fd, hdr, sizeof hdr, 0) == static_cast<ssize_t>(sizeof hdr);
    close(fd);
    sgi_layout lay{};
    const char* why = "";
    return got && parse_sgi_header(hdr, &lay, &why) == header_ok;
}

bool commit_output(output_file* out) {
    // Held from here to the exit when the frame is in place (a signal that arrives now
    // dies with the process, status 0), let through again on a failure (its handler
    // then removes the hidden file).
    sigset_t held;
    sigset_t old_mask;
    fatal_signals(&held);
    sigprocmask(SIG_BLOCK, &held, &old_mask);
    bool done = true;
    switch (out->kind) {
        case output_none:
            break;
        case output_stdout:
            done = out->fd >= 0;
            break;
        case output_direct:
        case output_replace: {
            done = close(out->fd) == 0;
            out->fd = -1;
            if (done && out->kind == output_replace) {
                done = renameat(out->dir, out->temp, out->dir, out->name) == 0;
                if (done) {
                    pending = nullptr;
                    close(out->dir);
                    out->dir = -1;
                }
            }
            break;
        }
    }
    if (!done) {
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        return false;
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
            unlinkat(out->dir, out->temp, 0);
            pending = nullptr;
            close(out->dir);
        }
    }
    out->kind = output_none;
    out->fd = -1;
    out->dir = -1;
}
