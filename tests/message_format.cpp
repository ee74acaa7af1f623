// Compiled, not run, by the tests named MessageFormat.*: with -DCASE_accepted it must
// compile cleanly; with any other case it must not, the format check saying why. A
// message printed through write_message (and main's fail) takes %s for a name and %d
// for an int, nothing else: a %zu that printf would print must not reach it to come
// out as "%zu".
#include <cstddef>
#include <cstdio>

#include "driver.h"

void messages(std::FILE* f, const char* name, [[maybe_unused]] int n,
              [[maybe_unused]] std::size_t z, [[maybe_unused]] long l) {
#if defined(CASE_accepted)
    write_message(f, "Frame size %dx%d is out of range\n", n, n);
    write_message(f, "Input file <%s> is damaged: %s\n", name, name);
    write_message(f, "usage: toravix <horz> <vert> <infile> <outfile>\n");
#elif defined(CASE_zu)
    write_message(f, "%zu bytes\n", z);
#elif defined(CASE_size_for_d)
    write_message(f, "%d bytes\n", z);
#elif defined(CASE_long_for_d)
    write_message(f, "%d bytes\n", l);
#elif defined(CASE_ld)
    write_message(f, "%ld bytes\n", l);
#elif defined(CASE_x)
    write_message(f, "%x\n", n);
#elif defined(CASE_int_for_s)
    write_message(f, "<%s>\n", n);
#elif defined(CASE_name_for_d)
    write_message(f, "%d\n", name);
#elif defined(CASE_too_few)
    write_message(f, "<%s> <%s>\n", name);
#elif defined(CASE_too_many)
    write_message(f, "<%s>\n", name, name);
#elif defined(CASE_none_given)
    write_message(f, "<%s>\n");
#elif defined(CASE_percent)
    write_message(f, "100%% done\n");
#elif defined(CASE_lone_percent)
    write_message(f, "ends in %");
#elif defined(CASE_width)
    write_message(f, "%5d\n", n);
#elif defined(CASE_not_a_constant)
    const char* fmt = name;
    write_message(f, fmt, name);
#else
#error "no CASE_ given"
#endif
    (void)f;
    (void)name;
}
