// The choice of each stage's form: the CPU's features, TORAVIX_CPU's limit, the run's
// matrix and the tables of driver.h.
#include <cstring>
#include <iterator>

#include "driver.h"

namespace {

template <typename Fn, std::size_t N>
constexpr stage_form<Fn> first_run(const stage_form<Fn> (&table)[N], unsigned features,
                                   const matrix_weights& k = REC_709) {
    for (const stage_form<Fn>& f : table) {
        if ((f.needs & ~features) == 0 && (f.only == nullptr || same_matrix(*f.only, k))) {
            return f;
        }
    }
    return table[N - 1];
}

struct cpu_level {
    const char* name;
    unsigned keeps;
};
constexpr cpu_level CPU_LEVELS[] = {
    {"baseline", 0},
    {"avx2", cpu_avx2 | cpu_fma},
    {"avx512", cpu_avx2 | cpu_fma | cpu_avx512},
};

// The last entry of each table needs nothing.
static_assert(std::size(MATRIX_FORMS) > 0 && MATRIX_FORMS[std::size(MATRIX_FORMS) - 1].needs == 0);
static_assert(std::size(FILTER_FORMS) > 0 && FILTER_FORMS[std::size(FILTER_FORMS) - 1].needs == 0);
static_assert(std::size(PACKER_FORMS) > 0 && PACKER_FORMS[std::size(PACKER_FORMS) - 1].needs == 0);
// ... and the 8-bit matrix's serves every matrix (the 10-bit float forms serve all
// that --matrix= names, src/colour/matrix_10bit.cpp).
static_assert(MATRIX_FORMS[std::size(MATRIX_FORMS) - 1].only == nullptr);
static_assert(std::size(MATRIX10_FORMS) > 0 &&
              MATRIX10_FORMS[std::size(MATRIX10_FORMS) - 1].needs == 0);
static_assert(std::size(FILTER_10BIT_FORMS) > 0 &&
              FILTER_10BIT_FORMS[std::size(FILTER_10BIT_FORMS) - 1].needs == 0);
static_assert(std::size(V210_PACKER_FORMS) > 0 &&
              V210_PACKER_FORMS[std::size(V210_PACKER_FORMS) - 1].needs == 0);

template <typename Fn, std::size_t N>
constexpr stage_form<Fn> last_of(const stage_form<Fn> (&table)[N]) {
    return table[N - 1];
}

}  // namespace

unsigned cpu_features() {
    unsigned f = 0;
#if defined(__x86_64__)
    // What the CPU has and the kernel has enabled (the AVX and AVX-512 register
    // state, XCR0): libgcc and compiler-rt check both.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
        f |= cpu_avx2;
    }
    if (__builtin_cpu_supports("fma")) {
        f |= cpu_fma;
    }
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi")) {
        f |= cpu_avx512;
    }
#endif
    return f;
}

bool cpu_level_features(const char* level, unsigned* features) {
    for (const cpu_level& l : CPU_LEVELS) {
        if (std::strcmp(level, l.name) == 0) {
            *features = l.keeps;
            return true;
        }
    }
    return false;
}

stage_forms forms_for(unsigned features, const matrix_weights& k) {
    return {first_run(MATRIX_FORMS, features, k),      first_run(FILTER_FORMS, features),
            first_run(PACKER_FORMS, features),         first_run(MATRIX10_FORMS, features, k),
            first_run(FILTER_10BIT_FORMS, features),   first_run(V210_PACKER_FORMS, features)};
}

constinit stage_forms chosen_forms = {last_of(MATRIX_FORMS),       last_of(FILTER_FORMS),
                                      last_of(PACKER_FORMS),       last_of(MATRIX10_FORMS),
                                      last_of(FILTER_10BIT_FORMS), last_of(V210_PACKER_FORMS)};

form_names form_names_8bit(const stage_forms& f) {
    return {f.matrix.name, f.filter.name, f.packer.name};
}
form_names form_names_10bit(const stage_forms& f) {
    return {f.matrix10.name, f.filter10.name, f.packer10.name};
}

bool cpu_limit_known(const char* limit) {
    unsigned keeps = 0;
    return limit == nullptr || *limit == '\0' || cpu_level_features(limit, &keeps);
}

bool choose_forms(const char* limit, const matrix_weights& k) {
    unsigned keeps = ~0u;
    if (limit != nullptr && *limit != '\0' && !cpu_level_features(limit, &keeps)) {
        return false;
    }
    chosen_forms = forms_for(cpu_features() & keeps, k);
    return true;
}
