// The forms of the two 10-bit stages of v210 output, fastest first, each with the CPU
// features it needs, in the shape of the driver's tables (driver.h): until the driver
// chooses among them, the tests and the stage benchmark take them from here.
#pragma once

#include "colour.h"
#include "driver.h"
#include "output.h"

inline constexpr stage_form<filter_interior_10bit_fn> FILTER_10BIT_FORMS[] = {
#if defined(__x86_64__)
    {"avx512", cpu_avx512 | cpu_avx2, filter_interior_10bit_avx512},
    {"avx2", cpu_avx2, filter_interior_10bit_avx2},
#endif
    {"baseline", 0, filter_interior_10bit_baseline},
};
inline constexpr stage_form<pack_v210_row_fn> V210_PACKER_FORMS[] = {
#if defined(__x86_64__)
    {"avx2", cpu_avx2, pack_v210_row_avx2},
#endif
    {"baseline", 0, pack_v210_row_baseline},
};
