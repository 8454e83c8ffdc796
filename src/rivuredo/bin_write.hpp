// The bin file set writer: the bin file, its ".bin.site" and ".bin.id" sidecars (named from bin_sidecar_base),
// written under temporary names and renamed into place together only when all three are complete. Until then an
// earlier file set of the same names stays as it was; a writer dropped unfinished removes its temporaries.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "rivuredo/bin_encode.hpp"

namespace tavrel::rivuredo {

// The sidecar paths of a bin path.
std::string bin_site_path(std::string_view out_bin_path);
std::string bin_id_path(std::string_view out_bin_path);

class BinSetWriter {
public:
    // Creates the parent directories and the three temporaries, writes the sample sidecar and a header of 0 rows.
    // RuntimeError "create parent dir {}: {}", "create {}: {}", "write {}: {}"; a sample ID holding a tab, CR or
    // LF is a ValueError before anything is created.
    static Result<BinSetWriter> create(const std::string& out_bin_path, uint64_t n_samples,
                                       std::span<const std::string> ids);
    // Appends rows and their site lines ("encoded row byte mismatch: got {}, expected {}", "write BIN row: {}",
    // "write BIN site row: {}"; a site text holding a tab, CR or LF is a ValueError).
    Status append(const std::vector<BinSiteRow>& rows);
    // Writes the final header and publishes the three files; the row count written.
    Result<uint64_t> finish();
    uint64_t rows_written() const { return rows_written_; }

private:
    AtomicFileWriter bin_, site_, id_;
    uint64_t n_samples_ = 0;
    uint64_t bytes_per_row_ = 0;
    uint64_t rows_written_ = 0;
    std::string line_;
};

}  // namespace tavrel::rivuredo
