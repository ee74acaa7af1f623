// For the tests that run programs: `scratch`, a temporary directory removed with
// its contents; write_file, read_file and read_text; `run`, which runs a program
// with its standard streams redirected and reports its status as a shell sees it;
// and `difference`, which names the first byte where a UYVY frame differs.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixture.h"

using bytes = std::vector<std::uint8_t>;

// A fresh directory under /tmp, removed with everything in it at the end.
struct scratch {
    std::string dir;
    scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "toravix_test_XXXXXX").string();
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
    int status;  // exit status; 1000 + signal when killed, 127 when it could not start
    std::string out;  // standard output, when it was captured
    std::string err;
};

// How `run` connects the child. The defaults: input from /dev/null, output
// captured, address space as the parent's.
struct run_options {
    // Put into a pipe that becomes standard input. It is written before the child
    // starts, so it must fit the pipe's buffer (64 KiB).
    const bytes* stdin_data = nullptr;
    std::string out_path = {};  // standard output goes into this file; empty: captured
    rlim_t as_limit = 0;        // when not 0, caps the child's address space
};

// Runs `args` (args[0] looked up on PATH when it holds no slash). Standard error,
// and standard output unless it goes to `how.out_path`, pass through files in `dir`
// that are removed afterwards.
inline outcome run(std::vector<std::string> args, const scratch& dir, const run_options& how = {}) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const bool capture = how.out_path.empty();
    const std::string out_path = capture ? dir / "stdout.txt" : how.out_path;
    const std::string err_path = dir / "stderr.txt";

    int in_fd = -1;
    if (how.stdin_data != nullptr) {
        int p[2];
        if (how.stdin_data->size() > 65536 || pipe2(p, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "cannot set up the input pipe";
            return {-1, {}, {}};
        }
        const ssize_t put = write(p[1], how.stdin_data->data(), how.stdin_data->size());
        close(p[1]);
        if (put != static_cast<ssize_t>(how.stdin_data->size())) {
            ADD_FAILURE() << "short write into the input pipe";
        }
        in_fd = p[0];
    } else {
        in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec. dup2 clears
        // close-on-exec on the copies, so only 0, 1 and 2 reach the program.
        const int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (in_fd < 0 || o < 0 || e < 0 || dup2(in_fd, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) {
            _exit(126);
        }
        if (how.as_limit != 0) {
            const struct rlimit lim {how.as_limit, how.as_limit};
            setrlimit(RLIMIT_AS, &lim);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (in_fd >= 0) {
        close(in_fd);
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return {-1, {}, {}};
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
    outcome r{status, capture ? read_text(out_path) : std::string(), read_text(err_path)};
    if (capture) {
        std::remove(out_path.c_str());
    }
    std::remove(err_path.c_str());
    return r;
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
    return "byte " + std::to_string(i) + " (" + component[i % 4] + " of pixel x=" +
           std::to_string(pixel % width) + " y=" + std::to_string(pixel / width) + "): got " +
           std::to_string(got[i]) + ", want " + std::to_string(want[i]);
}
