// Many frames in one process: toravix --batch=LIST, where LIST holds input and
// output paths, alternating, each ended by a NUL byte. Each frame must come out as a
// single run of it would, bytes and message line alike; a list that is not whole is
// refused before the first frame; a signal ends the batch with every frame whole or
// untouched; the storage is reserved once, not once a frame.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "fixture.h"
#include "process.h"

#ifndef TORAVIX_BIN
#error "TORAVIX_BIN must name the toravix binary"
#endif

namespace {

// A list of paths, each ended by a NUL byte.
bytes list_of(const std::vector<std::string>& paths) {
    bytes b;
    for (const std::string& p : paths) {
        b.insert(b.end(), p.begin(), p.end());
        b.push_back(0);
    }
    return b;
}

// Every frame of a batch against the same frame run alone: the same output (or none),
// the same line; frames after a failed one still convert; the status is 0 only when
// all converted. With a size given, every frame must be that size.
TEST(Batch, EveryFrameAsASingleRunGivesIt) {
    const scratch d;
    write_file(d / "a.sgi", sgi_file(24, 6, random_pixels(24, 6, 1)));
    write_file(d / "rle8.sgi", sgi_encode(24, 6, random_pixels(24, 6, 2), {1, true, 3}));
    write_file(d / "grey.sgi", sgi_encode(24, 6, random_pixels(24, 6, 3), {2, true, 2}));
    write_file(d / "wide.sgi", sgi_file(40, 2, random_pixels(40, 2, 4)));
    bytes cut = sgi_file(24, 6, random_pixels(24, 6, 5));
    cut.erase(cut.end() - 7, cut.end());
    write_file(d / "cut.sgi", cut);
    write_file(d / "odd.sgi", sgi_file(3, 2, random_pixels(3, 2, 6)));
    write_file(d / "image.uyvy", sgi_file(24, 6, random_pixels(24, 6, 7)));  // an SGI image
    write_file(d / "empty.sgi", sgi_encode(0, 4, {}, {2, false, 3}));
    const std::vector<std::string> inputs = {"a.sgi",    "missing.sgi", "rle8.sgi",
                                             "cut.sgi",  "grey.sgi",    "odd.sgi",
                                             "wide.sgi", "a.sgi",       "empty.sgi"};
    const std::vector<std::string> outputs = {"a.uyvy",    "m.uyvy",     "rle8.uyvy",
                                              "cut.uyvy",  "grey.uyvy",  "odd.uyvy",
                                              "wide.uyvy", "image.uyvy", "empty.uyvy"};
    struct size_case {
        std::string label;
        std::vector<std::string> size;  // given after the list, or none
    };
    for (const size_case& c :
         std::vector<size_case>{{"sizes from the headers", {}}, {"24x6 given", {"24", "6"}}}) {
        SCOPED_TRACE(c.label);
        // The frames alone, their outputs under ref_ names.
        std::string want_err;
        bool all = true;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            std::vector<std::string> args{TORAVIX_BIN};
            args.insert(args.end(), c.size.begin(), c.size.end());
            args.insert(args.end(), {d / inputs[i], d / ("ref_" + outputs[i])});
            if (outputs[i] == "image.uyvy") {
                args.back() = d / outputs[i];
            }
            const outcome one = run(args, d);
            want_err += one.err;
            all = all && one.status == 0;
        }
        ASSERT_FALSE(all);
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            paths.push_back(d / inputs[i]);
            paths.push_back(d / outputs[i]);
        }
        write_file(d / "list", list_of(paths));
        std::vector<std::string> args{TORAVIX_BIN, "--batch=" + d / "list"};
        args.insert(args.end(), c.size.begin(), c.size.end());
        const outcome r = run(args, d);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, want_err);
        for (const std::string& o : outputs) {
            SCOPED_TRACE(o);
            if (o == "image.uyvy") {
                continue;  // refused, the SGI image kept (the line says so)
            }
            const bool made = file_size(d / ("ref_" + o)) >= 0;
            EXPECT_EQ(file_size(d / o) >= 0, made);
            if (made) {
                EXPECT_EQ(difference(read_file(d / o), read_file(d / ("ref_" + o)), 24), "");
            }
            std::remove((d / o).c_str());
            std::remove((d / ("ref_" + o)).c_str());
        }
        EXPECT_EQ(hidden_files(d.dir), "");
    }
    // Every frame converted: status 0, silent.
    write_file(d / "good", list_of({d / "a.sgi", d / "1.uyvy", d / "rle8.sgi", d / "2.uyvy"}));
    const outcome good = run({TORAVIX_BIN, "--batch=" + d / "good"}, d);
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.err, "");
    EXPECT_EQ(file_size(d / "2.uyvy"), 2 * 24 * 6);
}

// A list that is not whole, or a command line that is not one, is refused in one line
// before the first frame: nothing is created.
TEST(Batch, ListsThatAreNotWholeConvertNothing) {
    const scratch d;
    write_file(d / "a.sgi", sgi_file(24, 6, random_pixels(24, 6, 8)));
    const std::string a = d / "a.sgi";
    const std::string o = d / "o.uyvy";
    const std::string usage = "usage: toravix <horz> <vert> <infile> <outfile>\n";
    mkdir((d / "folder").c_str(), 0755);
    struct list_case {
        std::string label;
        std::vector<std::string> args;  // after the program
        std::string in;                 // standard input
        std::string err;
    };
    const std::string list = d / "list";
    const std::vector<list_case> cases = {
        {"an odd number of paths",
         {"--batch=-"},
         a + '\0' + o + '\0' + a + '\0',
         "Frame list <-> holds an odd number of paths, 3\n"},
        {"the last path without its NUL byte",
         {"--batch=-"},
         a + '\0' + o,
         "Frame list <-> ends inside a path: each path ends with a NUL byte\n"},
        {"a line-ended list",
         {"--batch=-"},
         a + '\n' + o + '\n',
         "Frame list <-> ends inside a path: each path ends with a NUL byte\n"},
        {"an empty path first",
         {"--batch=-"},
         std::string(1, '\0') + a + '\0' + o + '\0',
         "Frame list <-> holds an odd number of paths, 3\n"},
        {"an empty path",
         {"--batch=-"},
         a + '\0' + o + '\0' + std::string(1, '\0') + '\0',
         "Frame list <-> holds an empty path, number 3\n"},
        {"standard input as a frame's input too",
         {"--batch=-"},
         a + '\0' + o + '\0' + "-" + '\0' + o + '\0',
         "Frame list <-> is standard input, which frame 2 reads too\n"},
        {"standard input by another name",
         {"--batch=-"},
         std::string("/dev/stdin") + '\0' + o + '\0',
         "Frame list <-> is standard input, which frame 1 reads too\n"},
        {"a missing list",
         {"--batch=" + d / "none"},
         "",
         "Cannot open frame list <" + d / "none" + ">\n"},
        {"a folder as the list",
         {"--batch=" + d / "folder"},
         "",
         "Cannot read frame list <" + d / "folder" + ">\n"},
        {"no list named", {"--batch="}, "", usage},
        {"one size", {"--batch=" + list, "24"}, "", usage},
        {"a size and two files", {"--batch=" + list, "24", "6", a}, "", usage},
    };
    write_file(list, list_of({a, o}));
    for (const list_case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args{TORAVIX_BIN};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const bytes in(c.in.begin(), c.in.end());
        const outcome r = run(args, d, {.stdin_data = &in});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(file_size(o), -1);
        EXPECT_EQ(hidden_files(d.dir), "");
    }
    // Nothing at all is a list of no frames.
    const bytes none;
    const outcome r = run({TORAVIX_BIN, "--batch=-"}, d, {.stdin_data = &none});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// Frames that follow each other on one standard input, written one after another to
// one standard output, as single runs do.
TEST(Batch, FramesFromOneStandardInputToOneStandardOutput) {
    const scratch d;
    const bytes f1 = sgi_file(24, 6, random_pixels(24, 6, 9));
    const bytes f2 = sgi_encode(24, 6, random_pixels(24, 6, 10), {2, true, 4});
    write_file(d / "1.sgi", f1);
    write_file(d / "2.sgi", f2);
    ASSERT_EQ(run({TORAVIX_BIN, d / "1.sgi", d / "1.uyvy"}, d).status, 0);
    ASSERT_EQ(run({TORAVIX_BIN, d / "2.sgi", d / "2.uyvy"}, d).status, 0);
    bytes both = f1;
    both.insert(both.end(), f2.begin(), f2.end());
    write_file(d / "list", list_of({"-", "-", "-", "-"}));
    const outcome r =
        run({TORAVIX_BIN, "--batch=" + d / "list", "24", "6"}, d, {.stdin_data = &both});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string want = read_text(d / "1.uyvy") + read_text(d / "2.uyvy");
    EXPECT_EQ(r.out, want);
}

// A signal during a frame: the frames before it are in place, it leaves nothing (the
// old output as it was), no later frame starts, and the status is the signal's. The
// second frame's input is a FIFO, fed half its bytes, so the run stands inside it.
TEST(Batch, SignalEndsTheBatchWithEveryFrameWholeOrUntouched) {
    constexpr std::size_t FRAME_BYTES = std::size_t{2} * 24 * 6;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        const scratch d;
        const bytes f = sgi_file(24, 6, random_pixels(24, 6, 11));
        write_file(d / "1.sgi", f);
        write_file(d / "3.sgi", f);
        write_file(d / "2.uyvy", bytes(FRAME_BYTES, 0x80));  // an earlier run's frame
        ASSERT_EQ(mkfifo((d / "2.sgi").c_str(), 0600), 0);
        write_file(d / "list", list_of({d / "1.sgi", d / "1.uyvy", d / "2.sgi", d / "2.uyvy",
                                        d / "3.sgi", d / "3.uyvy"}));
        const child c = start({TORAVIX_BIN, "--batch=" + d / "list"}, d);
        const int feed = open((d / "2.sgi").c_str(), O_WRONLY | O_CLOEXEC);  // waits for it
        ASSERT_GE(feed, 0);
        ASSERT_EQ(write(feed, f.data(), f.size() / 2), static_cast<ssize_t>(f.size() / 2));
        bool inside = false;
        for (int i = 0; i < 2000 && !inside; ++i) {
            inside = hidden_files(d.dir).find(".2.uyvy.toravix-") != std::string::npos;
            usleep(inside ? 0 : 5000);
        }
        EXPECT_TRUE(inside) << "the second frame's hidden file never appeared";
        EXPECT_EQ(file_size(d / "1.uyvy"), 2 * 24 * 6);
        kill(c.pid, sig);
        // A signal held since the first frame's rename would never end it: the rest of
        // the frame, then, lets it go on.
        int ended = 0;
        for (int i = 0; i < 400 && ended == 0; ++i) {
            siginfo_t info{};
            ended =
                waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                        info.si_pid == c.pid
                    ? 1
                    : 0;
            usleep(ended != 0 ? 0 : 5000);
        }
        EXPECT_EQ(ended, 1) << "the signal did not end the batch";
        close(feed);
        const outcome r = finish(c);
        EXPECT_EQ(r.status, 1000 + sig);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(d / "2.uyvy"), bytes(FRAME_BYTES, 0x80));
        EXPECT_EQ(file_size(d / "3.uyvy"), -1);
        EXPECT_EQ(hidden_files(d.dir), "");
    }
}

// The storage is reserved once: a batch of 40 frames maps no more memory than one of
// 4 (strace counts the mappings), whatever the layouts, and for an output held whole
// (standard output) too.
TEST(Batch, StorageIsReservedOnceNotOnceAFrame) {
    if (!installed("strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    if (UNDER_ASAN) {
        GTEST_SKIP() << "AddressSanitizer maps memory of its own as the program runs";
    }
    if (EMULATED) {
        GTEST_SKIP() << "under qemu-user strace counts the emulator's own mappings, which "
                        "grow with the code it translates";
    }
    const scratch d;
    const std::vector<bytes> kinds = {sgi_file(64, 48, random_pixels(64, 48, 12)),
                                      sgi_encode(64, 48, random_pixels(64, 48, 13), {1, true, 3}),
                                      sgi_encode(64, 48, random_pixels(64, 48, 14), {2, true, 4})};
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        write_file(d / (std::to_string(k) + ".sgi"), kinds[k]);
    }
    const auto maps = [&](int frames, const std::string& out) {
        std::vector<std::string> paths;
        for (int i = 0; i < frames; ++i) {
            paths.push_back(d / (std::to_string(i % 3) + ".sgi"));
            std::string name = std::to_string(i);
            name.append(".uyvy");
            paths.push_back(out == "-" ? "-" : d / name);
        }
        write_file(d / "list", list_of(paths));
        const outcome r = run({"strace", "-f", "-c", "-U", "name,calls", "-S", "name", "-e",
                               "trace=mmap,munmap,mremap,brk", "-o", d / "count", TORAVIX_BIN,
                               "--batch=" + d / "list"},
                              d, {.out_path = d / "frames"});
        EXPECT_EQ(r.status, 0) << r.err;
        return read_text(d / "count");
    };
    for (const char* out : {"files", "-"}) {
        SCOPED_TRACE(out);
        EXPECT_EQ(maps(40, out), maps(4, out));
    }
}

// Every frame gives back what it opened, whatever its outcome: under a limit of 12
// descriptors, 200 frames that convert, miss their input, meet an image at the
// output's name or stop damaged all come out as the first of each kind did.
TEST(Batch, NoDescriptorOutlivesItsFrame) {
    if (UNDER_ASAN) {
        GTEST_SKIP() << "AddressSanitizer holds descriptors of its own";
    }
    const scratch d;
    write_file(d / "a.sgi", sgi_file(24, 6, random_pixels(24, 6, 15)));
    bytes bad = sgi_encode(24, 6, random_pixels(24, 6, 16), {2, true, 3});
    bad[SGI_HEADER_BYTES] = 0xff;  // the first row starts far outside the file
    write_file(d / "bad.sgi", bad);
    write_file(d / "image.uyvy", sgi_file(24, 6, random_pixels(24, 6, 17)));
    std::vector<std::string> paths;
    for (int i = 0; i < 200; ++i) {
        std::string name = std::to_string(i);
        name.append(".uyvy");
        const int kind = i % 4;
        paths.push_back(kind == 1 ? d / "none.sgi" : kind == 3 ? d / "bad.sgi" : d / "a.sgi");
        paths.push_back(kind == 2 ? d / "image.uyvy" : d / name);
    }
    write_file(d / "list", list_of(paths));
    const outcome r = run(
        {"sh", "-c", "ulimit -n 12 && exec \"$0\" \"$@\"", TORAVIX_BIN, "--batch=" + d / "list"},
        d);
    EXPECT_EQ(r.status, 255);
    const std::string first = run({TORAVIX_BIN, d / "a.sgi", d / "ref.uyvy"}, d).err +
                              run({TORAVIX_BIN, d / "none.sgi", d / "x.uyvy"}, d).err +
                              run({TORAVIX_BIN, d / "a.sgi", d / "image.uyvy"}, d).err +
                              run({TORAVIX_BIN, d / "bad.sgi", d / "x.uyvy"}, d).err;
    std::string want;
    for (int i = 0; i < 50; ++i) {
        want += first;
    }
    EXPECT_EQ(r.err, want);
    for (int i = 0; i < 200; i += 4) {
        SCOPED_TRACE(i);
        std::string name = std::to_string(i);
        name.append(".uyvy");
        EXPECT_EQ(read_file(d / name), read_file(d / "ref.uyvy"));
    }
}

}  // namespace

// toravix --launch=N: the jobs of a recipe's run here. Each job's input is its
// standard input, its messages file its standard output and error; the lines say
// each start and end, with the status as a shell gives it; no more than N run at
// once, and a job starts as soon as a slot is free.
TEST(Launch, EachJobRunsWithItsFilesAndIsSaid) {
    const scratch d;
    // Each job's input is the shell text it runs, in a shell of its own; each job
    // notes how many jobs run beside it as it starts.
    struct job {
        const char* text;
        int status;
        const char* messages;
    };
    const job jobs[] = {
        {"echo out; echo err >&2", 0, "out\nerr\n"},
        {"exit 3", 3, ""},
        {"kill -TERM $$", 128 + SIGTERM, nullptr},  // its shell's words on it vary
        {"sleep 0.3", 0, ""},
        {"sleep 0.3", 0, ""},
        {"cat", 0, ""},
    };
    std::vector<std::string> paths;
    for (std::size_t k = 0; k < std::size(jobs); ++k) {
        const std::string n = std::to_string(k + 1);
        write_file(d / ("in" + n), bytes(jobs[k].text, jobs[k].text + std::strlen(jobs[k].text)));
        write_file(d / ("err" + n), bytes(100, 'x'));  // an earlier run's: made anew
        paths.push_back(d / ("in" + n));
        paths.push_back(d / ("err" + n));
    }
    const bytes input = list_of(paths);
    run_options how;
    how.stdin_data = &input;
    const std::string count = "mkdir '" + d / "run" + "'.$$; ls -d '" + d / "run" +
                              "'.* 2>/dev/null | wc -l >>'" + d / "counts" +
                              "'; sh -c \"$(cat)\"; s=$?; rmdir '" + d / "run" + "'.$$; exit $s";
    const outcome r = run({TORAVIX_BIN, "--launch=2", "--", "sh", "-c", count}, d, how);
    EXPECT_EQ(r.status, 255);  // two jobs failed
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(r.out.substr(at, nl - at));
    }
    ASSERT_EQ(lines.size(), 2 * std::size(jobs)) << r.out;
    for (std::size_t k = 0; k < std::size(jobs); ++k) {
        SCOPED_TRACE(jobs[k].text);
        const std::string n = std::to_string(k + 1);
        const auto at = [&](const std::string& line) {
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (lines[i] == line) {
                    return static_cast<long>(i);
                }
            }
            return -1L;
        };
        const long began = at("b " + n);
        const long ended = at("e " + n + " " + std::to_string(jobs[k].status));
        EXPECT_GE(began, 0) << r.out;
        EXPECT_GT(ended, began) << r.out;
        // In order: the K-th job starts after the one before it did.
        if (k > 0) {
            EXPECT_GT(began, at("b " + std::to_string(k))) << r.out;
        }
        if (jobs[k].messages != nullptr) {
            EXPECT_EQ(read_text(d / ("err" + n)), jobs[k].messages);
        }
    }
    // Two at a time: never more, and two at once while the sleeps ran.
    const std::string counts = read_text(d / "counts");
    EXPECT_EQ(counts.find_first_not_of("12\n"), std::string::npos) << counts;
    EXPECT_NE(counts.find('2'), std::string::npos) << counts;
}

// A job that cannot start is said with its status (126, or 127 for a command that is
// not there) and a line in its messages file, or on standard error when that file
// cannot be made; the jobs after it run. A job a signal ended is said as a shell
// says it. What follows the last whole job is refused in a line.
TEST(Launch, JobsThatCannotStart) {
    const scratch d;
    write_file(d / "in", bytes{'x'});
    struct row {
        std::string command, input, messages;
        const char* line;
        const char* message;
        const char* err;
        const char* second;  // the next job's lines: it runs, unless the command is at fault
    };
    const row rows[] = {
        {"/no/such/command", d / "in", d / "m", "e 1 127\n",
         "Cannot run </no/such/command>: No such file or directory\n", "", "e 2 127\n"},
        {"no-such-command-on-path", d / "in", d / "m", "e 1 127\n",
         "Cannot run <no-such-command-on-path>: No such file or directory\n", "", "e 2 127\n"},
        {d / "in", d / "in", d / "m", "e 1 126\n", "Cannot run <", "",
         "e 2 126\n"},  // not executable
        {"cat", d / "missing", d / "m", "e 1 126\n", "Cannot open job input <", "", "b 2\ne 2 0\n"},
        {"cat", d / "in", d / "no/m", "e 1 126\n", nullptr, "Cannot open messages file <",
         "b 2\ne 2 0\n"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.command + " " + w.input + " " + w.messages);
        std::remove((d / "m").c_str());
        const bytes input = list_of({w.input, w.messages, d / "in", d / "m2"});
        run_options how;
        how.stdin_data = &input;
        const outcome r = run({TORAVIX_BIN, "--launch=1", w.command}, d, how);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), w.line);
        EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), w.second);
        if (w.message != nullptr) {
            EXPECT_EQ(read_text(d / "m").rfind(w.message, 0), 0u) << read_text(d / "m");
        }
        EXPECT_EQ(r.err.rfind(w.err, 0), 0u) << r.err;
        if (w.second[0] == 'b') {
            EXPECT_EQ(read_text(d / "m2"), "x");
        }
    }
    const bytes cut = list_of({d / "in", d / "m"});
    bytes unended = cut;
    unended.insert(unended.end(), {'a', 0, 'b'});
    run_options how;
    how.stdin_data = &unended;
    const outcome r = run({TORAVIX_BIN, "--launch=1", "cat"}, d, how);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "b 1\ne 1 0\n");
    EXPECT_EQ(r.err,
              "Job list <-> ends inside a job: each job is two paths, each ended by a NUL byte\n");
    // A job a signal ended: 128 and its number, as a shell says it.
    const bytes one = list_of({d / "in", d / "m"});
    how.stdin_data = &one;
    EXPECT_EQ(run({TORAVIX_BIN, "--launch=1", "sh", "-c", "kill -KILL $$"}, d, how).out,
              "b 1\ne 1 137\n");
    for (const char* bad : {"--launch=0", "--launch=", "--launch=x", "--launch=01"}) {
        EXPECT_EQ(run({TORAVIX_BIN, bad, "cat"}, d).status, 255) << bad;
    }
    EXPECT_EQ(run({TORAVIX_BIN, "--launch=1", "--"}, d).status, 255);
}

// A stop (SIGINT, SIGTERM, SIGHUP) starts no further job; the running one is waited
// for and said, and the launcher then ends by the signal. Nor does a job start once
// the lines have no reader.
TEST(Launch, AStopStartsNoFurtherJob) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        const scratch d;
        write_file(d / "in", bytes{});
        const bytes input = list_of({d / "in", d / "m1", d / "in", d / "m2"});
        run_options how;
        how.stdin_data = &input;
        // The job ignores the stop, as a job's toravix finishing its frame would.
        const child c =
            start({TORAVIX_BIN, "--launch=1", "sh", "-c",
                   "trap '' INT TERM HUP; touch '" + d / "began" + "'; sleep 0.5; echo done"},
                  d, how);
        for (int i = 0; i < 400 && file_size(d / "began") < 0; ++i) {
            usleep(5000);
        }
        ASSERT_GE(file_size(d / "began"), 0);
        kill(c.pid, sig);
        const outcome r = finish(c);
        EXPECT_EQ(r.status, 1000 + sig);
        EXPECT_EQ(r.out, "b 1\ne 1 0\n");
        EXPECT_EQ(read_text(d / "m1"), "done\n");
        EXPECT_EQ(file_size(d / "m2"), -1);
    }
    // The lines' reader gone before the first job ended: no later job starts.
    const scratch d;
    std::string jobs;
    for (int k = 1; k <= 5; ++k) {
        jobs += d / "in" + '\0' + d / ("m" + std::to_string(k)) + '\0';
    }
    write_file(d / "in", bytes{});
    write_file(d / "jobs", bytes(jobs.begin(), jobs.end()));
    const outcome r =
        run({"sh", "-c", "\"$0\" --launch=1 sh -c 'sleep 0.3' <\"$1\" | true; sleep 1", TORAVIX_BIN,
             d / "jobs"},
            d);
    EXPECT_EQ(r.status, 0);
    int made = 0;
    for (int k = 1; k <= 5; ++k) {
        made += file_size(d / ("m" + std::to_string(k))) >= 0 ? 1 : 0;
    }
    EXPECT_LE(made, 2);
}
