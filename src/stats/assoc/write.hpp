// The FarmCPU association tables: the table writer of per-marker arrays (farmcpu_write_assoc_tsv) and the
// pseudo-QTN writer thread of the FarmCPU driver.
//
// API:
//   write_farmcpu_assoc_tsv   main table (4 MiB buffer) and, on request, a pseudo-QTN table (512 KiB buffer);
//                             plrt derived from n_obs and df (farmcpu_assoc_plrt)
//   farmcpu_assoc_plrt        NaN for n_obs = 0, df = 0, beta not finite or se not a positive finite number, else
//                             chi2_1df_sf(n_obs·ln(t²/df + 1)) (an overflowing t² gives 1)
//   check_farmcpu_outputs     ValueError when the pseudo-QTN table would name the same file as the main table
//   assoc_tsv_writer_loop_16m the writer-thread body with the 16 MiB buffer; start_pseudo_qtn_writer starts it
//   FarmcpuTableWriters       the two tables of the driver's final output: main writer thread fed block by block,
//                             pseudo-QTN table written by its own thread once the main table is committed
//
// Every table is staged (base/files): written under a temporary name and renamed over its path only when
// complete, so a failure leaves no temporary file and an earlier table of that name untouched; the main table is
// committed before the pseudo-QTN table is started.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "io/gfreader/assoc_tsv.hpp"
#include "math/bedmath/bedmath.hpp"

namespace tavrel {

// Output buffers of write_farmcpu_assoc_tsv.
inline constexpr size_t kFarmcpuMainTableBufferBytes = size_t{4} << 20;
inline constexpr size_t kFarmcpuQtnTableBufferBytes = size_t{512} << 10;

// The arguments of farmcpu_write_assoc_tsv as its checks see them (the arrays left marked when strided).
struct FarmcpuWriteAssocTsvArgs {
    std::vector<std::string> chrom;
    std::vector<int64_t> pos;
    std::vector<std::string> allele0, allele1;
    ArrayArg<float> maf;
    ArrayArg<double> beta, se, pwald;
    uint64_t n_obs = 0;
    uint64_t df = 0;
    std::string out_tsv;
    std::optional<ArrayArg<int64_t>> qtn_idx;
    std::optional<std::string> pseudo_tsv;
};

// plrt of one table line.
double farmcpu_assoc_plrt(double beta, double se, uint64_t n_obs, uint64_t df);

// ValueError "pseudo_tsv names the same file as out_tsv: <pseudo>" when both paths resolve to one file (same path
// once links and "."/".." are resolved, or the same existing file).
Status check_farmcpu_outputs(const std::string& out_tsv, const std::optional<std::string>& pseudo_tsv);

// Checks, in order: "FarmCPU metadata length mismatch: chrom=, pos=, allele0=, allele1=", maf, beta, se, pwald
// contiguous (TypeError), "FarmCPU vector length mismatch: m=, maf=, beta=, se=, pwald=", no tab, CR or LF in
// chrom, allele0, allele1 (ValueError naming the value), the two outputs distinct; then writes out_tsv ("create",
// "write header", "write row <i> to", "flush" errors with the path and the system's text) and, when qtn_idx and
// pseudo_tsv are both given, qtn_idx contiguous and the pseudo-QTN table of its valid distinct entries in their order
// ("write qtn row <i> to"); no file when none is valid. Returns (m, pseudo-QTN rows written).
Result<std::pair<uint64_t, uint64_t>> write_farmcpu_assoc_tsv(const FarmcpuWriteAssocTsvArgs& a);

// The options of the pseudo-QTN writer thread: plrt column, 16 MiB buffer.
inline constexpr AssocTsvWriterOptions kPseudoQtnWriterOptions{true, kAssocTsvSecondaryBufferBytes};

// The body of the pseudo-QTN writer thread: assoc_tsv_writer_loop with a 16 MiB buffer.
Status assoc_tsv_writer_loop_16m(AssocBlockQueue& queue, const std::string& path);

// Starts the pseudo-QTN writer thread on `path` (joined by finish_assoc_tsv_writer or its destructor).
std::unique_ptr<AssocTsvWriterThread> start_pseudo_qtn_writer(std::string path);

// The tables of the FarmCPU final output. The main table's blocks go to its writer thread as they come; the
// pseudo-QTN lines of each block (one line per pseudo-QTN in all) are kept and, only once the main table is
// complete and committed, handed block by block to the pseudo-QTN writer thread: a failed main table leaves no
// pseudo-QTN file, and an earlier one of that name untouched. Every thread is joined on every way out (finish, or
// the destructor, which discards what is not yet committed).
class FarmcpuTableWriters {
public:
    // Starts the main writer thread on out_tsv (64 MiB buffer). The pseudo-QTN table is written only when
    // pseudo_tsv is given and with_qtns holds. A thread that cannot be started is an internal failure.
    FarmcpuTableWriters(std::string out_tsv, std::optional<std::string> pseudo_tsv, bool with_qtns);

    bool writes_pseudo_table() const { return pseudo_path_.has_value(); }
    // Hands one block of main-table lines and that block's pseudo-QTN lines (possibly empty) over; the main block
    // waits while four are queued. A main writer that has ended gives "writer queue send failed for <path>: ...".
    Status send(std::string&& main_block, std::string&& pseudo_block);
    // Ends the output: the main table is committed when scan_status is a success (finish_assoc_tsv_writer), and only
    // when that succeeded is the pseudo-QTN table written and committed. Returns the first failure.
    Status finish(Status scan_status);

private:
    std::unique_ptr<AssocTsvWriterThread> main_;
    std::optional<std::string> pseudo_path_;
    std::vector<std::string> pseudo_blocks_;
};

}  // namespace tavrel
