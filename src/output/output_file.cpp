// The frame file: the rules that decide whether and how it is written
// (decide_output), then a hidden file renamed into place, fd 1, or a device written
// in place; and the signal handlers that remove the hidden file. Whatever the format:
// each packer is in a file of its own (uyvy.cpp).
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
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

// A sticky folder that others may write to, its group or everyone: /tmp, a farm's
// scratch. There the kernel's protected_* rules trust only what belongs to the caller
// or to the folder's owner; toravix applies them itself, in every such folder (the
// kernel's protected_symlinks looks at world-writable ones alone), for root too and
// whatever the machine's settings.
bool shared_sticky(const struct stat& dir) {
    return (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The protected-symlinks rule for a link `link` found in the folder `dir`: in a shared
// sticky folder it is followed only when it is the caller's own (by effective uid) or
// belongs to the folder's owner. Both are the files held open, not names looked up
// again, so a folder swapped for a link in between changes nothing.
bool may_follow(const struct stat& link, const struct stat& dir) {
    return !shared_sticky(dir) || link.st_uid == geteuid() || link.st_uid == dir.st_uid;
}

// The protected_fifos and protected_regular rules at their strictest: in a shared
// sticky folder, a FIFO or regular file that belongs neither to the caller nor to the
// folder's owner was planted by someone else. Opened, such a FIFO waits for its
// planter and hands the frame over; a file renamed over keeps its planter as owner,
// free to change the frame before its reader comes. The kernel applies these rules
// only to opens that create.
bool planted(const struct stat& file, const struct stat& dir) {
    return shared_sticky(dir) && (S_ISFIFO(file.st_mode) || S_ISREG(file.st_mode)) &&
           file.st_uid != geteuid() && file.st_uid != dir.st_uid;
}

// How a walk of the output path ends.
enum walk_end {
    walk_on,       // (inside the walk) a step was taken; go on
    walk_reached,  // the last name, in the folder held: existing, or to be made
    walk_refused,  // a link the rule does not follow, or a chain of more than 40
    walk_lost,     // anything else: a missing folder, a file on the way, a name too long
};

// The output path walked one name at a time from a folder descriptor, as the kernel
// walks it, but with every link judged and read by toravix: each name is opened
// O_PATH | O_NOFOLLOW in the folder held, so what is judged is what is used, and the
// held folder stays the one reached even if its name is swapped for a link a moment
// later (`mv evil evil.old && ln -s /root/private evil` then lands in evil.old).
struct output_walk {
    int dir;              // the folder reached so far (O_PATH), owned by the walk
    int magic;            // O_PATH of the file a link of /proc led to, or -1
    int hops;             // links followed so far
    char rest[PATH_MAX];  // what is left of the path, links' targets spliced in front
};

// Linux gives up on a chain of more links than this (ELOOP).
constexpr int MAX_LINK_HOPS = 40;

// The walk goes on from a new folder (the old one is closed); false, and nothing held
// but the old one, when it does not open.
bool hold_folder(output_walk* w, int fd) {
    if (fd < 0) {
        return false;
    }
    close(w->dir);
    w->dir = fd;
    return true;
}

// rest = target + after, `after` pointing into rest (the names after the link, with
// the slash that makes "link/" a folder).
bool splice(output_walk* w, const char* target, std::size_t len, const char* after) {
    const std::size_t tail = std::strlen(after);
    if (len + tail >= PATH_MAX) {
        return false;
    }
    std::memmove(w->rest + len, after, tail + 1);
    std::memcpy(w->rest, target, len);
    return true;
}

// The link `link` (O_PATH, closed here) named `name` in the folder held, judged where
// it stands, then read through its own descriptor: the walk goes on through its target,
// from "/" or from the link's folder. A link of /proc (/dev/stdout's /proc/self/fd/1,
// /proc/self/cwd) may lead where its text does not ("pipe:[123]", a deleted file): the
// kernel takes that one step, in the folder held. A folder it reaches is held; a file,
// kept in w->magic, must be reached again by the text for a name to rename over.
walk_end follow(output_walk* w, int link, const char* name, const struct stat& found, bool last,
                const char* after) {
    struct stat folder {};
    char target[PATH_MAX];
    const bool allowed =
        fstat(w->dir, &folder) == 0 && may_follow(found, folder) && ++w->hops <= MAX_LINK_HOPS;
    const ssize_t got = allowed ? readlinkat(link, "", target, sizeof target) : -1;
    close(link);
    if (!allowed) {
        return walk_refused;
    }
    if (got <= 0 || got >= static_cast<ssize_t>(sizeof target)) {
        return walk_lost;
    }
    struct statfs fs {};
    if (fstatfs(w->dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
        const int to = openat(w->dir, name, O_PATH | O_CLOEXEC);
        struct stat st {};
        if (to < 0 || fstat(to, &st) != 0) {
            if (to >= 0) {
                close(to);
            }
            return walk_lost;
        }
        if (S_ISDIR(st.st_mode)) {
            hold_folder(w, to);
            return splice(w, "", 0, after) ? walk_on : walk_lost;
        }
        if (!last || w->magic >= 0) {
            close(to);
            return walk_lost;
        }
        w->magic = to;
    }
    if (target[0] == '/' && !hold_folder(w, open("/", O_PATH | O_DIRECTORY | O_CLOEXEC))) {
        return walk_lost;
    }
    return splice(w, target, static_cast<std::size_t>(got), after) ? walk_on : walk_lost;
}

// One step of the walk: the next name of w->rest. At the last name, `name` and `st`
// are what stands there (exists false: nothing, a new file).
walk_end step(output_walk* w, char* name, struct stat* st, bool* exists) {
    const char* at = w->rest;
    while (*at == '/') {
        ++at;
    }
    const char* end = at;
    while (*end != '\0' && *end != '/') {
        ++end;
    }
    const auto len = static_cast<std::size_t>(end - at);
    const char* after = end;
    while (*after == '/') {
        ++after;
    }
    const bool last = *after == '\0';
    const bool folder_only = last && *end == '/';  // "name/" names a folder
    if (len == 0 || len > NAME_MAX) {
        return walk_lost;
    }
    char part[NAME_MAX + 1];
    std::memcpy(part, at, len);
    part[len] = '\0';
    if (std::strcmp(part, ".") == 0 || std::strcmp(part, "..") == 0) {
        // ".." is the parent of the folder held, as the kernel takes it ("/.." is "/"),
        // not of the name that led there. Either names a folder, never the output.
        if (last || (part[1] == '.' &&
                     !hold_folder(w, openat(w->dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC)))) {
            return walk_lost;
        }
        return splice(w, "", 0, end) ? walk_on : walk_lost;
    }
    const int fd = openat(w->dir, part, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT || !last || folder_only) {
            return walk_lost;
        }
        std::memcpy(name, part, len + 1);
        *exists = false;
        return walk_reached;
    }
    struct stat found {};
    if (fstat(fd, &found) != 0) {
        close(fd);
        return walk_lost;
    }
    if (S_ISLNK(found.st_mode)) {
        return follow(w, fd, part, found, last, end);
    }
    if (!last && S_ISDIR(found.st_mode)) {
        hold_folder(w, fd);
        return splice(w, "", 0, end) ? walk_on : walk_lost;
    }
    close(fd);
    if (!last || folder_only || S_ISDIR(found.st_mode)) {
        return walk_lost;
    }
    std::memcpy(name, part, len + 1);
    *st = found;
    *exists = true;
    return walk_reached;
}

// The output path resolved once: out->dir (O_PATH) and out->name, and out->st of what
// stands there when `exists`. An output that only a link of /proc reaches (a pipe, a
// terminal: /dev/fd/63 of `>(...)`) has no folder: `object` holds it (O_PATH), out->st
// its status. A regular file must be reached by a name, to be renamed over; one whose
// name does not lead back to it (deleted, on another mount) is refused.
walk_end resolve_output(const char* path, output_file* out, bool* exists, int* object) {
    static output_walk w;  // PATH_MAX bytes: off the stack, the run holds one
    w.magic = -1;
    w.hops = 0;
    if (!copy_path(w.rest, path)) {
        return walk_lost;
    }
    w.dir = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (w.dir < 0) {
        return walk_lost;
    }
    walk_end end = walk_on;
    while (end == walk_on) {
        end = step(&w, out->name, &out->st, exists);
    }
    if (w.magic >= 0) {
        struct stat m {};
        const bool known = fstat(w.magic, &m) == 0;
        if (end == walk_reached && *exists && known && m.st_dev == out->st.st_dev &&
            m.st_ino == out->st.st_ino) {
            close(w.magic);
        } else if (end == walk_refused || !known || S_ISREG(m.st_mode)) {
            close(w.magic);
            end = end == walk_refused ? walk_refused : walk_lost;
        } else {
            close(w.dir);
            w.dir = -1;
            *object = w.magic;
            out->st = m;
            *exists = true;
            return walk_reached;
        }
    }
    if (end != walk_reached) {
        close(w.dir);
        return end;
    }
    out->dir = w.dir;
    return walk_reached;
}

// Where the old file's access ACL, `system.posix_acl_access`, is kept from the checks
// to the hidden file: as the kernel stores it, copied whole, so no ACL library is
// needed. Its size is out->acl_len.
constexpr char ACCESS_ACL[] = "system.posix_acl_access";
std::uint8_t old_acl[XATTR_SIZE_MAX];

// The access ACL of the file `name` in `dir`, which must still be the file `st`, into
// old_acl: its length, ACL_NONE for none (or a file system without ACLs), ACL_UNKNOWN
// when it cannot be read. Read through an O_PATH descriptor under /proc (no read right
// needed, no FIFO opened), or without /proc through a descriptor opened for reading.
std::int32_t read_access_acl(int dir, const char* name, const struct stat& st) {
    const int path = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat now {};
    if (path < 0 || fstat(path, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        if (path >= 0) {
            close(path);
        }
        return ACL_UNKNOWN;
    }
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", path);
    ssize_t got = getxattr(self, ACCESS_ACL, old_acl, sizeof old_acl);
    if (got < 0 && errno == ENOENT) {
        const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        got = fd < 0 || fstat(fd, &now) != 0 || now.st_ino != st.st_ino
                  ? -1
                  : fgetxattr(fd, ACCESS_ACL, old_acl, sizeof old_acl);
        const int why = errno;
        if (fd >= 0) {
            close(fd);
        }
        errno = why;
    }
    const int why = errno;
    close(path);
    if (got > 0) {
        return static_cast<std::int32_t>(got);
    }
    return got == 0 || why == ENODATA || why == EOPNOTSUPP ? ACL_NONE : ACL_UNKNOWN;
}

// An existing file's access rights given to the hidden file: its owner and group as far
// as the caller may set them, its access ACL and its permission bits; false, for the
// caller to refuse, when the ACL or the bits cannot be set. A new file keeps what its
// create gave it (0666 less the umask, or the folder's default ACL, which the kernel
// applies in place of the umask), exactly as a plain open(name, O_CREAT, 0666) would.
bool keep_access_rights(const output_file* out) {
    const struct stat& old = out->st;
    // Owner first: changing it clears the set-ID bits that fchmod then puts back.
    if (fchown(out->fd, old.st_uid, old.st_gid) != 0) {
        (void)fchown(out->fd, static_cast<uid_t>(-1), old.st_gid);
    }
    // The ACL before the bits: setting an ACL writes its owner, mask and other entries
    // into the mode and may drop set-group-ID; fchmod with the old mode then writes the
    // same entries back (the old file's bits were its ACL's), with the set-ID bits. A
    // hidden file that took the folder's default ACL loses it when the old had none.
    const bool acl_set =
        out->acl_len > 0
            ? fsetxattr(out->fd, ACCESS_ACL, old_acl, static_cast<std::size_t>(out->acl_len), 0) ==
                  0
            : fremovexattr(out->fd, ACCESS_ACL) == 0 || errno == ENODATA || errno == EOPNOTSUPP;
    return acl_set && fchmod(out->fd, old.st_mode & static_cast<mode_t>(07777)) == 0;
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

// Makes the hidden file in out->dir with `mode`, with the handled signals held while
// the name is made and published: a handler that ran in between would miss the new
// file, or read a half-written name.
bool create_temp(output_file* out, mode_t mode) {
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
            openat(out->dir, out->temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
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

// A regular file, or none yet, at out->name in the folder out->dir that the walk
// reached: to be written to a hidden file there, renamed over the name by
// commit_output. Checks that the file may be replaced and the folder takes a new file,
// and keeps the old file's ACL; creates nothing (open_output makes the hidden file
// once every check has passed).
bool prepare_replacement(bool exists, output_file* out) {
    // The hidden file needs search and write rights on the folder, as its create
    // checks them (root passes, a read-only file system does not): asked here, so a
    // folder that does not take it is refused before the checks after this one. Any
    // other answer (a sandbox that does not know the call) leaves it to the create.
    const bool folder_refuses = faccessat(out->dir, ".", W_OK | X_OK, AT_EACCESS) != 0 &&
                                (errno == EACCES || errno == EROFS);
    if ((exists && !may_replace(out)) || folder_refuses) {
        return false;
    }
    out->acl_len = exists ? read_access_acl(out->dir, out->name, out->st) : ACL_NONE;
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

// A device or a FIFO: written in place, opened as judged in its folder, or, reached by
// a link of /proc alone (`object`, closed here), through that descriptor.
bool open_in_place(int object, output_file* out) {
    if (object >= 0) {
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", object);
        out->fd = open(self, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        close(object);
    } else {
        out->fd = open_judged(out->dir, out->name, out->st);
        close(out->dir);
        out->dir = -1;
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

// What peek_replaced returns when it cannot read the file: the caller may not
// (EACCES, EPERM: a 0200 file of the caller's), or the open failed otherwise (no
// descriptor left, an I/O error), which says nothing of the caller's rights.
constexpr std::int64_t PEEK_NOT_ALLOWED = -1;
constexpr std::int64_t PEEK_FAILED = -2;

// The first bytes, up to `len`, of the existing regular file that the frame is to
// replace. Returns the count read: 0 for a new or empty file and for an output not
// replaced, which is never read; else PEEK_NOT_ALLOWED or PEEK_FAILED.
std::int64_t peek_replaced(const output_file* out, std::uint8_t* dst, std::size_t len) {
    if (out->kind != output_replace || !S_ISREG(out->st.st_mode) || out->st.st_size == 0) {
        return 0;
    }
    // O_NONBLOCK: should a FIFO take the file's place after all, the open does not wait.
    const int fd =
        openat(out->dir, out->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Gone, or a link now: the rename replaces the name itself, and reads nothing.
        if (errno == ENOENT || errno == ELOOP) {
            return 0;
        }
        return errno == EACCES || errno == EPERM ? PEEK_NOT_ALLOWED : PEEK_FAILED;
    }
    struct stat opened {};
    std::int64_t got = 0;
    if (fstat(fd, &opened) != 0) {
        got = PEEK_NOT_ALLOWED;
    } else if (S_ISREG(opened.st_mode)) {
        got = read_all_at(fd, dst, len, 0);
        got = got < 0 ? PEEK_NOT_ALLOWED : got;
    }
    close(fd);
    return got;
}

// Where the output goes, or false: steps 1 to 5 of decide_output.
bool choose_output(const char* outfile, output_file* out, bool stdout_open) {
    const bool dash = std::strcmp(outfile, "-") == 0;
    bool exists = false;
    int object = -1;
    if (!dash && resolve_output(outfile, out, &exists, &object) != walk_reached) {
        return false;
    }
    struct stat one {};
    const bool is_stdout = dash || (exists && fstat(1, &one) == 0 && one.st_dev == out->st.st_dev &&
                                    one.st_ino == out->st.st_ino);
    // A socket's open() fails (ENXIO): refused by name rather than by that failure.
    if (is_stdout || (exists && S_ISSOCK(out->st.st_mode))) {
        if (object >= 0) {
            close(object);
        }
        if (out->dir >= 0) {
            close(out->dir);
            out->dir = -1;
        }
        if (!is_stdout) {
            return false;
        }
        out->kind = output_stdout;
        out->fd = stdout_open ? 1 : -1;
        return fstat(1, &out->st) == 0;
    }
    if (exists && !S_ISREG(out->st.st_mode)) {
        return open_in_place(object, out);
    }
    if (!prepare_replacement(exists, out)) {
        close(out->dir);
        out->dir = -1;
        return false;
    }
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
    // Only a default action is replaced: an ignored signal stays ignored, and a
    // handler installed before main (a sanitizer's) stays in place. One call a
    // signal sets the handler and reads what it replaced, put back where that was
    // not the default; held meanwhile, a signal that comes is ignored or handled as
    // it would have been (one pending when SIG_IGN is put back is dropped).
    sigset_t before;
    sigprocmask(SIG_BLOCK, &act.sa_mask, &before);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old {};
        if (sigismember(&act.sa_mask, sig) == 1 && sigaction(sig, &act, &old) == 0 &&
            ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL)) {
            sigaction(sig, &old, nullptr);
        }
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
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
        d.verdict = d.seen == PEEK_NOT_ALLOWED ? output_unreadable : output_cannot_open;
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
    // A new file is made as a plain create would make it; a file to replace is made
    // 0600 and given the old one's rights before a byte is written.
    const bool replaces = S_ISREG(out->st.st_mode);
    if (!create_temp(out, replaces ? 0600 : 0666)) {
        discard_output(out);
        return false;
    }
    if (replaces && (out->acl_len == ACL_UNKNOWN || !keep_access_rights(out))) {
        discard_output(out);
        out->rights_lost = true;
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
