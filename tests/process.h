// For the tests that run programs: `scratch`, a temporary directory removed with
// its contents; write_file, read_file and read_text; `run`, which runs a program
// with its standard streams redirected and reports its status as a shell sees it
// (`start` and `finish`, the same in two halves, for a child that runs while the
// test acts on it); and `difference`, which names the first byte where a UYVY
// frame differs. Also file_size, hidden_files (what runs left behind), random_pixels,
// replace_all, installed (whether a peer tool is on PATH) and UNDER_ASAN.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"

using bytes = std::vector<std::uint8_t>;

// The program under test is built with AddressSanitizer too, which needs terabytes
// of address space for its shadow (no cap on the address space works there) and
// owns SIGSEGV, SIGBUS and SIGFPE.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_ASAN = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool UNDER_ASAN = true;
#else
constexpr bool UNDER_ASAN = false;
#endif
#else
constexpr bool UNDER_ASAN = false;
#endif

// On a cross-build the tests and every program they start run under an emulator
// (qemu-user): TORAVIX_BIN is then a launcher that starts the build's program under
// TORAVIX_EMULATOR, the emulator's command (tests/CMakeLists.txt). The
// emulator's own code cache and mappings take address space before the program
// asks for any: a cap on a child's address space gets EMULATOR_SPACE more, and
// tests that probe the cap itself are skipped.
#ifdef TORAVIX_EMULATOR
constexpr bool EMULATED = true;
#else
constexpr bool EMULATED = false;
#endif
constexpr rlim_t EMULATOR_SPACE = EMULATED ? rlim_t{512} << 20 : 0;

// A fresh directory under /tmp, removed with everything in it at the end.
struct scratch {
    std::string dir;
    scratch() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "toravix_test_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        }
        dir = pattern;
    }
    ~scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    std::string operator/(const std::string& name) const { return dir + "/" + name; }
};

inline void write_file(const std::string& path, const bytes& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(f.good()) << "cannot write " << path;
}

inline bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::string read_text(const std::string& path) {
    const bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

struct outcome {
    int status;       // exit status; 1000 + signal when killed, 127 when it could not start
    std::string out;  // standard output, when it was captured
    std::string err;
};

// How `run` connects the child. The defaults: input from /dev/null, output
// captured, address space and file sizes as the parent's.
struct run_options {
    // Put into a pipe that becomes standard input. It is written before the child
    // starts, so it must fit the pipe's buffer (64 KiB).
    const bytes* stdin_data = nullptr;
    std::string out_path = {};  // standard output goes into this file; empty: captured
    rlim_t as_limit = 0;        // when not 0, caps the child's address space
    rlim_t fsize_limit = 0;     // when not 0, caps the size of files the child writes
    // When >= 0, given to the child as standard input (unless stdin_data) and as
    // standard output (unless out_path): the same open file, offset and O_APPEND
    // shared. The caller keeps and closes its own copies.
    int stdin_fd = -1;
    int stdout_fd = -1;
};

// A child that `start` began and `finish` has not yet waited for.
struct child {
    pid_t pid;
    bool capture;
    std::string out_path, err_path;
};

// Starts `args` (args[0] looked up on PATH when it holds no slash) and returns at
// once. Standard error, and standard output when captured, pass through files in
// `dir` of names no other child uses, removed by `finish`. SIGPIPE is the default
// in the child whatever the test process does with it.
inline child start(std::vector<std::string> args, const scratch& dir, const run_options& how = {}) {
    static int serial = 0;
    const std::string n = std::to_string(++serial);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const bool capture = how.out_path.empty() && how.stdout_fd < 0;
    const std::string out_path =
        capture ? dir / std::string("stdout.").append(n).append(".txt") : how.out_path;
    const std::string err_path = dir / std::string("stderr.").append(n).append(".txt");

    int in_fd = -1;
    if (how.stdin_data != nullptr) {
        int p[2];
        if (how.stdin_data->size() > 65536 || pipe2(p, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "cannot set up the input pipe";
            return {-1, false, {}, {}};
        }
        const ssize_t put = write(p[1], how.stdin_data->data(), how.stdin_data->size());
        close(p[1]);
        if (put != static_cast<ssize_t>(how.stdin_data->size())) {
            ADD_FAILURE() << "short write into the input pipe";
        }
        in_fd = p[0];
    } else if (how.stdin_fd >= 0) {
        in_fd = fcntl(how.stdin_fd, F_DUPFD_CLOEXEC, 0);
    } else {
        in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    const int out_fd = how.stdout_fd >= 0 ? fcntl(how.stdout_fd, F_DUPFD_CLOEXEC, 0) : -1;

    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec. dup2 clears
        // close-on-exec on the copies, so only 0, 1 and 2 reach the program.
        const int o = out_fd >= 0
                          ? out_fd
                          : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (in_fd < 0 || o < 0 || e < 0 || dup2(in_fd, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) {
            _exit(126);
        }
        if (how.as_limit != 0) {
            const struct rlimit lim { how.as_limit + EMULATOR_SPACE, how.as_limit + EMULATOR_SPACE };
            setrlimit(RLIMIT_AS, &lim);
        }
        if (how.fsize_limit != 0) {
            const struct rlimit lim { how.fsize_limit, how.fsize_limit };
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        signal(SIGPIPE, SIG_DFL);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    for (const int fd : {in_fd, out_fd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
    }
    return {pid, capture, out_path, err_path};
}

// Waits for a child of `start` and collects what it left.
inline outcome finish(const child& c) {
    if (c.pid < 0) {
        return {-1, {}, {}};
    }
    int wstatus = 0;
    while (waitpid(c.pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
    outcome r{status, c.capture ? read_text(c.out_path) : std::string(), read_text(c.err_path)};
    if (EMULATED && WIFSIGNALED(wstatus)) {
        // qemu-user's last word for a program a signal ends, where the kernel says
        // nothing: "qemu: uncaught target signal 6 (Aborted) - core dumped".
        const std::string qemu = "qemu: uncaught target signal ";
        const std::size_t at = r.err.rfind(qemu);
        if (at != std::string::npos && (at == 0 || r.err[at - 1] == '\n') &&
            r.err.find('\n', at) == r.err.size() - 1) {
            r.err.erase(at);
        }
    }
    if (c.capture) {
        std::remove(c.out_path.c_str());
    }
    std::remove(c.err_path.c_str());
    return r;
}

// Runs `args` to its end: `start`, then `finish`.
inline outcome run(std::vector<std::string> args, const scratch& dir, const run_options& how = {}) {
    return finish(start(std::move(args), dir, how));
}

// Empty when the UYVY frames agree, else where the first byte differs: its offset,
// the component it holds and the pixel (in a frame `w` wide) it belongs to.
inline std::string difference(const bytes& got, const bytes& want, int w) {
    const std::ptrdiff_t at = first_difference(got, want);
    if (at < 0) {
        return {};
    }
    const auto i = static_cast<std::size_t>(at);
    if (i >= got.size() || i >= want.size()) {
        return "sizes differ: " + std::to_string(got.size()) + " bytes, want " +
               std::to_string(want.size());
    }
    static const char* const component[] = {"Cb", "Y0", "Cr", "Y1"};
    const std::size_t pixel = i / 4 * 2 + (i % 4 == 3 ? 1 : 0);
    const auto width = static_cast<std::size_t>(w);
    return "byte " + std::to_string(i) + " (" + component[i % 4] +
           " of pixel x=" + std::to_string(pixel % width) + " y=" + std::to_string(pixel / width) +
           "): got " + std::to_string(got[i]) + ", want " + std::to_string(want[i]);
}

// Size of a file, or -1 when there is none.
inline long long file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The hidden files of runs (".<name>.toravix-XXXXXX") anywhere under `dir`, one a
// line: a run that has ended, however it ended, leaves none (SIGKILL aside).
inline std::string hidden_files(const std::string& dir) {
    std::string found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.path().filename().string().find(".toravix-") != std::string::npos) {
            found += e.path().string() + "\n";
        }
    }
    return found;
}

inline std::vector<rgb16> random_pixels(int w, int h, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<rgb16> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (rgb16& p : px) {
        p = {static_cast<std::uint16_t>(gen()), static_cast<std::uint16_t>(gen()),
             static_cast<std::uint16_t>(gen())};
    }
    return px;
}

inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos;
         at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// Copies the program `from` (TORAVIX_BIN or another of the build's) to `to`, mode
// 0755, for a user who may not reach the build tree (root's home); false when it
// cannot. On a cross-build `from` is a launcher, which names the build's program
// between its first pair of double quotes (tests/CMakeLists.txt writes it so): that
// program is copied to `to`.elf, and `to` becomes a launcher of the copy.
inline bool copy_program(const std::string& from, const std::string& to) {
    std::error_code ec;
#ifdef TORAVIX_EMULATOR
    const std::string launcher = read_text(from);
    const std::size_t open = launcher.find('"');
    const std::size_t close = open == std::string::npos ? open : launcher.find('"', open + 1);
    if (close == std::string::npos) {
        return false;
    }
    const std::string program = to + ".elf";
    std::filesystem::copy_file(launcher.substr(open + 1, close - open - 1), program,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec || chmod(program.c_str(), 0755) != 0) {
        return false;
    }
    const std::string copy = "#!/bin/sh\nexec " TORAVIX_EMULATOR " \"" + program + "\" \"$@\"\n";
    write_file(to, bytes(copy.begin(), copy.end()));
#else
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        return false;
    }
#endif
    return chmod(to.c_str(), 0755) == 0;
}

// Whether `name` is a program on PATH.
inline bool installed(const std::string& name) {
    const scratch d;
    return run({"sh", "-c", "command -v \"$0\"", name}, d).status == 0;
}
