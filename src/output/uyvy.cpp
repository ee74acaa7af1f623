// The frame file: the rules that decide whether and how it is written
// (decide_output), then a hidden file renamed into place, fd 1, or a device written
// in place; and the signal handlers that remove the hidden file. (The packer is in
// pack.cpp.)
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

#include "io.h"
#include "output.h"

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

// The kernel's protected_fifos and protected_regular rules at their strictest, for
// root too and whatever the machine's settings: in a sticky folder that others may
// write to (its group or everyone: /tmp, a farm's scratch), a FIFO or regular file
// that belongs neither to the caller (by effective uid) nor to the folder's owner was
// planted by someone else. Opened, such a FIFO waits for its planter and hands the
// frame over; a file renamed over keeps its planter as owner, free to change the frame
// before its reader comes. The kernel applies these rules only to opens that create.
bool planted(const struct stat& file, const struct stat& dir) {
    const bool shared =
        (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return shared && (S_ISFIFO(file.st_mode) || S_ISREG(file.st_mode)) &&
           file.st_uid != geteuid() && file.st_uid != dir.st_uid;
}

// A descriptor of the folder of `path` (O_PATH), its last part copied to `name`;
// -1 when the folder does not open or the last part is empty or too long.
int open_folder(const char* path, char* name) {
    const char* slash = std::strrchr(path, '/');
    const char* last = slash == nullptr ? path : slash + 1;
    const std::size_t name_len = std::strlen(last);
    if (name_len == 0 || name_len > NAME_MAX) {
        return -1;
    }
    std::memcpy(name, last, name_len + 1);
    char dir[PATH_MAX];
    const std::size_t dir_len = slash == nullptr ? 0 : static_cast<std::size_t>(slash - path);
    if (slash == nullptr) {
        std::memcpy(dir, ".", 2);
    } else {
        std::memcpy(dir, path, std::max<std::size_t>(dir_len, 1));  // "/x": the folder "/"
        dir[std::max<std::size_t>(dir_len, 1)] = '\0';
    }
    return open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// An existing file the caller may replace: one it may write (a read-only frame is
// refused, not replaced), and one with a write bit at all. The bits count even for
// root and even where the access check says yes (a network share that leaves
// permissions to its server). In a sticky folder (/tmp) only the owner of a file or
// of the folder may rename over the file: another user's frame there is refused now,
// not after the work; and another user's file planted there is refused for root too.
bool may_replace(const output_file* out) {
    if ((out->st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
        faccessat(out->dir, out->name, W_OK, AT_EACCESS) != 0) {
        return false;
    }
    struct stat dir {};
    if (fstat(out->dir, &dir) != 0 || planted(out->st, dir)) {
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
        pending = out;
    } else {
        out->temp[0] = '\0';  // the last name tried may be another run's file
    }
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return out->fd >= 0;
}

// A regular file, or none yet: to be written to a hidden file in the folder of the
// name open() would write, renamed over that name by commit_output. Holds the folder
// open and checks that the file may be replaced and the folder takes a new file;
// creates nothing (open_output makes the hidden file once every check has passed).
bool prepare_replacement(bool exists, output_file* out) {
    out->dir = open_folder(out->path, out->name);
    if (out->dir < 0) {
        return false;
    }
    // The name reached must be the file stat() found: links under /proc/self/fd read
    // as names (of a deleted file, say) that do not lead back to it.
    struct stat now {};
    const bool exists_now = fstatat(out->dir, out->name, &now, AT_SYMLINK_NOFOLLOW) == 0;
    const bool same = exists_now == exists &&
                      (!exists || (now.st_dev == out->st.st_dev && now.st_ino == out->st.st_ino));
    // The hidden file needs search and write rights on the folder, as its create
    // checks them (root passes, a read-only file system does not): asked here, so a
    // folder that does not take it is refused before the checks after this one. Any
    // other answer (a sandbox that does not know the call) leaves it to the create.
    const bool folder_refuses = faccessat(out->dir, ".", W_OK | X_OK, AT_EACCESS) != 0 &&
                                (errno == EACCES || errno == EROFS);
    if (!same || (exists && !may_replace(out)) || folder_refuses) {
        close(out->dir);
        out->dir = -1;
        return false;
    }
    out->kind = output_replace;
    return true;
}

// The file a descriptor of `folder` names `name`, opened for writing after it has been
// judged without being opened: taken first as a path (O_PATH neither waits on a FIFO
// nor opens a device), checked to be the file found before and not planted, then
// opened through that very descriptor under /proc, so no other file can take its place
// in between. Without /proc it is opened by name in the folder, which in a sticky
// folder only the caller and the folder's owner could have changed since. -1 when it
// is refused or does not open.
int open_judged(int folder, const char* name, const struct stat& found) {
    struct stat dir {};
    struct stat now {};
    const int path = openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (path < 0) {
        return -1;
    }
    int fd = -1;
    if (fstat(folder, &dir) == 0 && fstat(path, &now) == 0 && now.st_dev == found.st_dev &&
        now.st_ino == found.st_ino && !planted(now, dir)) {
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", path);
        fd = open(self, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = openat(folder, name, O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
        }
    }
    close(path);
    return fd;
}

// A device or a FIFO: written in place. The name the links lead to is opened without
// following a link there, so a link put in its place since is not followed; a name
// that does not lead back (a descriptor's link under /proc, "pipe:[...]") is opened
// as given.
bool open_in_place(const char* outfile, output_file* out) {
    struct stat at {};
    const bool named = lstat(out->path, &at) == 0 && !S_ISLNK(at.st_mode);
    if (named) {
        char name[NAME_MAX + 1];
        const int folder = open_folder(out->path, name);
        out->fd = folder < 0 ? -1 : open_judged(folder, name, out->st);
        if (folder >= 0) {
            close(folder);
        }
    } else {
        out->fd = open(outfile, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    }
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

// One file read and written at once, whatever its kind. Only a character device
// (/dev/null, /dev/zero) may be both, having no contents to lose; a block device is
// one device by whichever node names it.
bool same_file(const struct stat& in_st, const struct stat& out_st) {
    if (S_ISBLK(in_st.st_mode) && S_ISBLK(out_st.st_mode) && in_st.st_rdev == out_st.st_rdev) {
        return true;
    }
    return out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino &&
           !S_ISCHR(in_st.st_mode);
}

// The first bytes, up to `len`, of the existing regular file that the frame is to
// replace. Returns the count read: 0 for a new or empty file and for an output not
// replaced, which is never read; -1 when the file cannot be read (a 0200 file of the
// caller's).
std::int64_t peek_replaced(const output_file* out, std::uint8_t* dst, std::size_t len) {
    if (out->kind != output_replace || !S_ISREG(out->st.st_mode) || out->st.st_size == 0) {
        return 0;
    }
    // O_NONBLOCK: should a FIFO take the file's place after all, the open does not wait.
    const int fd =
        openat(out->dir, out->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Gone, or a link now: the rename replaces the name itself, and reads nothing.
        return errno == ENOENT || errno == ELOOP ? 0 : -1;
    }
    struct stat opened {};
    std::int64_t got = 0;
    if (fstat(fd, &opened) != 0) {
        got = -1;
    } else if (S_ISREG(opened.st_mode)) {
        got = read_all_at(fd, dst, len, 0);
    }
    close(fd);
    return got;
}

// Where the output goes, or false: steps 1 to 5 of decide_output.
bool choose_output(const char* outfile, output_file* out, bool stdout_open) {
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
    // A socket's open() fails (ENXIO): refused by name rather than by that failure.
    if (exists && S_ISSOCK(out->st.st_mode)) {
        return false;
    }
    if (exists && !S_ISREG(out->st.st_mode)) {
        return open_in_place(outfile, out);
    }
    return prepare_replacement(exists, out);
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

output_decision decide_output(const char* outfile, const struct stat& in_st, bool stdout_open,
                              output_file* out) {
    *out = output_file{};
    out->fd = -1;
    out->dir = -1;
    output_decision d{};
    d.verdict = output_writable;
    if (!choose_output(outfile, out, stdout_open)) {
        d.verdict = output_cannot_open;
    } else if (same_file(in_st, out->st)) {
        d.verdict = output_is_input;
    } else if ((d.seen = peek_replaced(out, d.head, sizeof d.head)) < 0) {
        d.verdict = output_unreadable;
    }
    if (d.verdict != output_writable) {
        discard_output(out);
        d.seen = 0;
    }
    return d;
}

bool open_output(output_file* out) {
    if (out->kind != output_replace) {
        return true;
    }
    if (!create_temp(out)) {
        discard_output(out);
        return false;
    }
    if (!set_owner_and_mode(out->fd, S_ISREG(out->st.st_mode) ? &out->st : nullptr)) {
        discard_output(out);
        return false;
    }
    return true;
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
            // Removed before the handlers forget it, so no signal falls in a gap; not
            // made yet when a check refused the output.
            if (out->temp[0] != '\0') {
                unlinkat(out->dir, out->temp, 0);
            }
            pending = nullptr;
            close(out->dir);
        }
    }
    out->kind = output_none;
    out->fd = -1;
    out->dir = -1;
}
