/*
 * Rotates the covariates and phenotype together by U': the shapes are checked, a zero-filled joint
 * n × (p + 1) buffer is filled by parallel row ranges of U', and the joint buffer is then split
 * into U'X and U'y. Keeping y as the last column lets one pass over each row of U' produce both
 * outputs. The shape check is also called by the Python entry before its copies, so a direct
 * caller gets the same messages.
 */
#include "stats/lmm_scan/rotate.hpp"

#include <string>

#include "base/checked.hpp"
#include "base/pool.hpp"

namespace tavrel {

// The order fixes which message a caller sees when several checks fail; an empty y is reported
// first. Example: x with 5 rows and y of length 4 gives "x rows must equal len(y): rows=5,
// len(y)=4".
Status check_lmm_rotate_shapes(size_t n, size_t x_rows, size_t ut_rows, size_t ut_cols) {
    if (n == 0) return runtime_error(kMsgRotateYEmpty);
    if (x_rows != n)
        return runtime_error(std::string(kMsgRotateXRowsPrefix) + std::to_string(x_rows) +
                             ", len(y)=" + std::to_string(n));
    if (ut_rows != n || ut_cols != n) return runtime_error(kMsgRotateUtShape);
    return ok_status();
}

// Results are accumulated with +=, so the joint rows must be zero on entry; each row i is written
// only by the task whose range holds i.
void rotate_x_y_rows(const float* u_t, const double* x, const double* y, size_t n, size_t p, size_t begin,
                     size_t end, double* joint) {
    // x's p columns followed by one column for y.
    const size_t width = p + 1;
    for (size_t i = begin; i < end; ++i) {
        const float* urow = u_t + i * n;
        double* out = joint + i * width;
        // j outermost reads x row by row; each output still sums its products in ascending j.
        for (size_t j = 0; j < n; ++j) {
            const double u = static_cast<double>(urow[j]);
            const double* xrow = x + j * p;
            for (size_t c = 0; c < p; ++c) out[c] += u * xrow[c];
            // y is rotated in the same pass, reusing u.
            out[p] += u * y[j];
        }
    }
}

Result<RotatedXY> run_lmm_rotate_x_y_with_ut_f64(const LmmRotateXYWithUtF64Args& a) {
    const size_t n = a.y.size(), p = a.p;
    TV_TRY(check_lmm_rotate_shapes(n, a.x_rows, a.ut_rows, a.ut_cols));
    TV_ASSIGN(const PoolRef pool, pool_for_threads(a.threads));

    constexpr const char* what = "lmm_rotate_x_y_with_ut_f64";
    // p + 1 overflowing is reported as a MemoryError, like an oversized buffer.
    const auto width = checked_add(p, 1);
    if (!width) return memory_error(std::string(what) + ": buffer size overflows");
    // buffer_elems refuses an n × (p + 1) product that overflows before anything is allocated.
    TV_ASSIGN(const size_t joint_elems, buffer_elems(n, *width, what));
    TV_ASSIGN(std::vector<double> joint, try_alloc_vector<double>(joint_elems, what));
    // The ranges split the rows of U' into disjoint parts, so tasks never write the same output
    // row.
    run_in_pool(pool, [&] {
        parallel_ranges(0, n, [&](size_t lo, size_t hi) {
            rotate_x_y_rows(a.u_t.data(), a.x.data(), a.y.data(), n, p, lo, hi, joint.data());
        });
    });

    RotatedXY r;
    r.n = n;
    r.p = p;
    // n * p cannot overflow here, since it is below n * (p + 1), which passed buffer_elems.
    TV_ASSIGN(r.utx, try_alloc_vector<double>(n * p, what));
    TV_ASSIGN(r.uty, try_alloc_vector<double>(n, what));
    // Example with p = 2: joint row i = [a, b, c] gives utx[2i] = a, utx[2i + 1] = b and uty[i] =
    // c.
    for (size_t i = 0; i < n; ++i) {
        const double* row = joint.data() + i * (*width);
        for (size_t c = 0; c < p; ++c) r.utx[i * p + c] = row[c];
        r.uty[i] = row[p];
    }
    return r;
}

}  // namespace tavrel
