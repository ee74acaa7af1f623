// swap_names <a> <b> [count]: exchanges the two names in one step
// (renameat2 RENAME_EXCHANGE), `count` times, or until killed when it is 0 or not
// given: the other user of the race tests, swapping a folder and a link to root's
// own folder as fast as the kernel lets it. Exit status 1 when an exchange fails.
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fputs("usage: swap_names <a> <b> [count]\n", stderr);
        return 2;
    }
    const long count = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 0;
    for (long i = 0; count == 0 || i < count; ++i) {
        if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) {
            std::fprintf(stderr, "swap_names: %s\n", std::strerror(errno));
            return 1;
        }
    }
    return 0;
}
