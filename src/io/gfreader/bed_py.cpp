// Python entries that load PLINK BED files: the packed loaders, the statistics scan and the byte matrix. The file
// work runs without the interpreter lock, except for the byte matrix, whose rows are read on the calling thread.
#include <tuple>

#include "frame/binder.hpp"
#include "frame/site_filter.hpp"
#include "io/gfreader/bed_load.hpp"

namespace tavrel {
namespace {

using py::arg;
using py::required;

// A bool array from 0/1 bytes.
Result<py::PyRef> bool_array(const std::vector<uint8_t>& flags) {
    // Builds a one-dimensional array of length flags.size(). Any nonzero byte becomes true, so {0,
    // 1, 2} gives [False, True, True]. If the allocation fails, the pending Python error is
    // returned.
    auto a = py::NewArray<bool>::create({static_cast<int64_t>(flags.size())});
    if (!a) return py::fetch_error();
    for (size_t i = 0; i < flags.size(); ++i) a.data()[i] = flags[i] != 0;
    return a.take();
}

using LoadTuple = std::tuple<py::PyRef, py::PyRef, py::PyRef, py::PyRef, uint64_t>;

// The engine runs with the interpreter lock released, and the arrays are built after it is taken
// back. The packed bytes are moved into an (n_snps, bytes_per_snp) array and each statistic into a
// one-dimensional array. The first conversion that fails ends the call.
Result<LoadTuple> load_bed_2bit_packed(const BedPrefixArgs& a) {
    TV_ASSIGN(PackedBedLoad l, py::without_gil([&] { return run_load_bed_2bit_packed(a); }));
    LoadTuple out;
    TV_ASSIGN(std::get<0>(out), py::adopt_array(std::move(l.packed), {static_cast<int64_t>(l.n_snps),
                                                                      static_cast<int64_t>(l.bytes_per_snp)}));
    TV_ASSIGN(std::get<1>(out), py::adopt_array(std::move(l.row_missing)));
    TV_ASSIGN(std::get<2>(out), py::adopt_array(std::move(l.row_maf)));
    TV_ASSIGN(std::get<3>(out), py::adopt_array(std::move(l.row_sd)));
    std::get<4>(out) = l.n_samples;
    return out;
}

using PrepareTuple =
    std::tuple<py::PyRef, py::PyRef, py::PyRef, py::PyRef, py::PyRef, py::PyRef, uint64_t, uint64_t>;

Result<PrepareTuple> prepare_bed_2bit_packed(const PrepareBed2bitPackedArgs& a) {
    TV_ASSIGN(PackedBedPrepared p, py::without_gil([&] { return run_prepare_bed_2bit_packed(a); }));
    PrepareTuple out;
    // The kept count comes from row_flip, which has one entry per kept row, because n_snps counts
    // file rows. For example, 1000 file rows with 800 kept give packed a shape of (800,
    // bytes_per_snp), while site_keep keeps length 1000.
    const auto kept = static_cast<int64_t>(p.row_flip.size());
    TV_ASSIGN(std::get<0>(out),
              py::adopt_array(std::move(p.packed), {kept, static_cast<int64_t>(p.bytes_per_snp)}));
    TV_ASSIGN(std::get<1>(out), py::adopt_array(std::move(p.row_missing)));
    TV_ASSIGN(std::get<2>(out), py::adopt_array(std::move(p.row_maf)));
    TV_ASSIGN(std::get<3>(out), py::adopt_array(std::move(p.row_sd)));
    TV_ASSIGN(std::get<4>(out), bool_array(p.row_flip));
    TV_ASSIGN(std::get<5>(out), bool_array(p.site_keep));
    // The tuple ends with the sample count and then the file's row count.
    std::get<6>(out) = p.n_samples;
    std::get<7>(out) = p.n_snps;
    return out;
}

using ScanTuple = std::tuple<py::PyRef, py::PyRef, py::PyRef, py::PyRef, py::PyRef, uint64_t>;

// The five arrays all have n_snps entries, which run_scan_bed_2bit_packed_stats has already
// checked. The sample count comes last.
Result<ScanTuple> scan_bed_2bit_packed_stats(const BedPrefixArgs& a) {
    TV_ASSIGN(PackedBedScan s, py::without_gil([&] { return run_scan_bed_2bit_packed_stats(a); }));
    ScanTuple out;
    TV_ASSIGN(std::get<0>(out), py::adopt_array(std::move(s.row_missing)));
    TV_ASSIGN(std::get<1>(out), py::adopt_array(std::move(s.row_maf)));
    TV_ASSIGN(std::get<2>(out), py::adopt_array(std::move(s.row_sd)));
    TV_ASSIGN(std::get<3>(out), bool_array(s.row_flip));
    TV_ASSIGN(std::get<4>(out), py::adopt_array(std::move(s.row_het)));
    std::get<5>(out) = s.n_samples;
    return out;
}

// Unlike the packed entries, this one does not release the interpreter lock, so the rows are read
// on the calling thread. The result is a rows by cols uint8 array.
Result<py::PyRef> load_bed_u8_matrix(const LoadBedU8MatrixArgs& a) {
    TV_ASSIGN(BedU8Matrix m, run_load_bed_u8_matrix(a));
    return py::adopt_array(std::move(m.data), {static_cast<int64_t>(m.rows), static_cast<int64_t>(m.cols)});
}

// Each entry is bound under its Python name, with prefix as a required parameter. The threshold or
// QC settings come from the shared parameter sets, and snps_only defaults to false from its
// struct.
const py::Function load_bed_u8_matrix_fn = py::function<&load_bed_u8_matrix>(
    "load_bed_u8_matrix", py::params(required(&LoadBedU8MatrixArgs::prefix, "prefix"), py::kSiteQc));
const py::Function load_bed_2bit_packed_fn = py::function<&load_bed_2bit_packed>(
    "load_bed_2bit_packed", py::params(required(&BedPrefixArgs::prefix, "prefix")));
const py::Function prepare_bed_2bit_packed_fn = py::function<&prepare_bed_2bit_packed>(
    "prepare_bed_2bit_packed",
    py::params(required(&PrepareBed2bitPackedArgs::prefix, "prefix"), py::kSiteThresholds,
               arg(&PrepareBed2bitPackedArgs::snps_only, "snps_only")));
const py::Function scan_bed_2bit_packed_stats_fn = py::function<&scan_bed_2bit_packed_stats>(
    "scan_bed_2bit_packed_stats", py::params(required(&BedPrefixArgs::prefix, "prefix")));

}  // namespace
}  // namespace tavrel
