/*
 * Turns the Python-side arrays of a prediction call into the PredictionSourceArgs that
 * prepare_prediction_input reads. Index arrays become spans, y_train, maf and the boolean masks
 * become owned vectors, and a packed payload is first made row-major.
 */
#include "stats/gs_native/py_input.hpp"

namespace tavrel {

namespace {

// Booleans become 0/1 bytes, the form PredictionSourceArgs keeps for site_keep and row_flip.
std::vector<uint8_t> flags(const py::ArrayRO<bool, 1>& a) {
    std::vector<uint8_t> out(a.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = a(i) ? 1 : 0;
    return out;
}

}  // namespace

Result<PredictionSourceArgs> prediction_source_args(PredictionArrays& a, const std::string& prefix,
                                                    uint64_t packed_n_samples) {
    PredictionSourceArgs s;
    TV_ASSIGN(s.train_sample_indices, a.train_sample_indices.span());
    if (a.test_sample_indices) {
        TV_ASSIGN(s.test_sample_indices, a.test_sample_indices->span());
    }
    if (a.train_pred_local_indices) {
        TV_ASSIGN(s.train_pred_local_indices, a.train_pred_local_indices->span());
    }
    s.prefix = prefix;
    s.y_train = a.y_train.to_vector();
    if (a.site_keep) s.site_keep = flags(*a.site_keep);
    if (a.maf) s.maf = a.maf->to_vector();
    if (a.row_flip) s.row_flip = flags(*a.row_flip);
    if (a.packed) {
        // The row-major bytes are stored back in `a`, and s.packed points into them, so `a` must
        // outlive every use of the returned args.
        a.packed_rows = a.packed->row_major();
        s.has_packed = true;
        s.packed = a.packed_rows.data();
        s.packed_rows = a.packed->dim(0);
        s.packed_cols = a.packed->dim(1);
    }
    s.packed_n_samples = packed_n_samples;
    return s;
}

}  // namespace tavrel
