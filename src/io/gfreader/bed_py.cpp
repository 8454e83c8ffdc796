// Python entries that load PLINK BED files: the packed loaders, the statistics scan and the byte matrix.
#include "io/gfreader/bed_py.hpp"

#include <optional>
#include <tuple>

#include "frame/binder.hpp"
#include "io/gfreader/bed_load.hpp"

namespace tavrel {

namespace {

// A bool array from 0/1 bytes.
Result<py::PyRef> bool_array(const std::vector<uint8_t>& flags) {
    auto a = py::NewArray<bool>::create({static_cast<int64_t>(flags.size())});
    if (!a) return py::fetch_error();
    for (size_t i = 0; i < flags.size(); ++i) a.data()[i] = flags[i] != 0;
    return a.take();
}

// Engine failures are RuntimeErrors carrying the message.
Error as_runtime(Error e) {
    if (e.kind() == ErrorKind::Runtime || e.kind() == ErrorKind::Memory) return e;
    return runtime_error(e.display_text());
}

}  // namespace

Result<PackedBedArrays> load_packed_bed_arrays(const std::string& prefix) {
    const std::string normalised = strip_plink_suffix(prefix);
    auto loaded = py::without_gil([&] { return load_packed_bed(normalised); });
    if (!loaded.ok()) return as_runtime(std::move(loaded).error());
    PackedBedLoad& l = *loaded;
    PackedBedArrays out;
    out.n_samples = l.n_samples;
    TV_ASSIGN(out.packed, py::adopt_array(std::move(l.packed), {static_cast<int64_t>(l.n_snps),
                                                      static_cast<int64_t>(l.bytes_per_snp)}));
    TV_ASSIGN(out.row_missing, py::adopt_array(std::move(l.row_missing)));
    TV_ASSIGN(out.row_maf, py::adopt_array(std::move(l.row_maf)));
    TV_ASSIGN(out.row_sd, py::adopt_array(std::move(l.row_sd)));
    return out;
}

Result<PreparedBedArrays> prepare_packed_bed(const std::string& prefix, float maf_threshold, float max_missing_rate,
                                             float het_threshold, bool snps_only) {
    TV_TRY(check_packed_thresholds(maf_threshold, max_missing_rate, het_threshold));
    const std::string normalised = strip_plink_suffix(prefix);
    auto prepared = py::without_gil([&] {
        return filter_packed_bed(normalised, het_threshold, maf_threshold, max_missing_rate, snps_only);
    });
    if (!prepared.ok()) return as_runtime(std::move(prepared).error());
    PackedBedPrepared& p = *prepared;
    PreparedBedArrays out;
    out.n_samples = p.n_samples;
    out.n_snps = p.n_snps;
    const auto kept = static_cast<int64_t>(p.row_flip.size());
    TV_ASSIGN(out.packed, py::adopt_array(std::move(p.packed), {kept, static_cast<int64_t>(p.bytes_per_snp)}));
    TV_ASSIGN(out.row_missing, py::adopt_array(std::move(p.row_missing)));
    TV_ASSIGN(out.row_maf, py::adopt_array(std::move(p.row_maf)));
    TV_ASSIGN(out.row_sd, py::adopt_array(std::move(p.row_sd)));
    TV_ASSIGN(out.row_flip, bool_array(p.row_flip));
    TV_ASSIGN(out.site_keep, bool_array(p.site_keep));
    return out;
}

namespace {

using LoadTuple = std::tuple<py::PyRef, py::PyRef, py::PyRef, py::PyRef, uint64_t>;

Result<LoadTuple> load_bed_2bit_packed(std::string prefix) {
    TV_ASSIGN(PackedBedArrays a, load_packed_bed_arrays(prefix));
    return LoadTuple{std::move(a.packed), std::move(a.row_missing), std::move(a.row_maf), std::move(a.row_sd),
                     a.n_samples};
}

using PrepareTuple =
    std::tuple<py::PyRef, py::PyRef, py::PyRef, py::PyRef, py::PyRef, py::PyRef, uint64_t, uint64_t>;

Result<PrepareTuple> prepare_bed_2bit_packed(std::string prefix, float maf_threshold, float max_missing_rate,
                                             float het_threshold, bool snps_only) {
    TV_ASSIGN(PreparedBedArrays a,
              prepare_packed_bed(prefix, maf_threshold, max_missing_rate, het_threshold, snps_only));
    return PrepareTuple{std::move(a.packed), std::move(a.row_missing), std::move(a.row_maf), std::move(a.row_sd),
                        std::move(a.row_flip), std::move(a.site_keep), a.n_samples, a.n_snps};
}

using ScanTuple = std::tuple<py::PyRef, py::PyRef, py::PyRef, py::PyRef, py::PyRef, uint64_t>;

Result<ScanTuple> scan_bed_2bit_packed_stats(std::string prefix) {
    const std::string normalised = strip_plink_suffix(prefix);
    auto scanned = py::without_gil([&] { return scan_packed_bed_stats(normalised); });
    if (!scanned.ok()) return as_runtime(std::move(scanned).error());
    PackedBedScan& s = *scanned;
    const size_t m = s.n_snps;
    if (s.row_missing.size() != m || s.row_maf.size() != m || s.row_sd.size() != m || s.row_flip.size() != m ||
        s.row_het.size() != m)
        return runtime_error("internal error: stats rows mismatch after BED scan");
    ScanTuple out;
    TV_ASSIGN(std::get<0>(out), py::adopt_array(std::move(s.row_missing)));
    TV_ASSIGN(std::get<1>(out), py::adopt_array(std::move(s.row_maf)));
    TV_ASSIGN(std::get<2>(out), py::adopt_array(std::move(s.row_sd)));
    TV_ASSIGN(std::get<3>(out), bool_array(s.row_flip));
    TV_ASSIGN(std::get<4>(out), py::adopt_array(std::move(s.row_het)));
    std::get<5>(out) = s.n_samples;
    return out;
}

// Holds the interpreter lock for the whole call: the rows are read on the calling thread.
Result<py::PyRef> load_bed_u8_matrix(std::string prefix, std::optional<float> maf_threshold,
                                     std::optional<float> max_missing_rate, std::optional<bool> fill_missing) {
    auto m = load_bed_u8_rows(prefix, maf_threshold.value_or(0.0f), max_missing_rate.value_or(1.0f),
                              fill_missing.value_or(false));
    if (!m.ok()) return as_runtime(std::move(m).error());
    return py::adopt_array(std::move(m->data), {static_cast<int64_t>(m->rows), static_cast<int64_t>(m->cols)});
}

const py::Function load_bed_u8_matrix_fn = py::function<&load_bed_u8_matrix>(
    "load_bed_u8_matrix", {"prefix", "maf_threshold=None", "max_missing_rate=None", "fill_missing=None"});
const py::Function load_bed_2bit_packed_fn = py::function<&load_bed_2bit_packed>("load_bed_2bit_packed", {"prefix"});
const py::Function prepare_bed_2bit_packed_fn = py::function<&prepare_bed_2bit_packed>(
    "prepare_bed_2bit_packed",
    {"prefix", "maf_threshold=0.0", "max_missing_rate=1.0", "het_threshold=0.0", "snps_only=False"});
const py::Function scan_bed_2bit_packed_stats_fn =
    py::function<&scan_bed_2bit_packed_stats>("scan_bed_2bit_packed_stats", {"prefix"});

}  // namespace

}  // namespace tavrel
