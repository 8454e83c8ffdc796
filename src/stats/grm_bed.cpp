// GRMs of a PLINK fileset: the two-stage route (packed preparation, then the packed GRM), the entry that chooses
// between it and the streamed route, and the .npy output of the matrix.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "io/gfcore_npy.hpp"
#include "io/gfreader_bed.hpp"
#include "stats/grm.hpp"

namespace tavrel {

// Clamps the thresholds, filters and packs the fileset, converts the per-row flip bytes to bools,
// and runs the packed GRM over the kept rows.
Result<GrmResult> run_grm_packed_bed_core(const std::string& prefix, uint64_t method, float maf_threshold,
                                          float max_missing_rate, uint64_t block_cols, uint64_t threads,
                                          uint64_t progress_every, Interaction& inter) {
    // NaN passes the clamp and is refused by the preparation's range check.
    const float maf = std::isnan(maf_threshold) ? maf_threshold : std::min(std::max(maf_threshold, 0.0f), 0.5f);
    const float missing =
        std::isnan(max_missing_rate) ? max_missing_rate : std::min(std::max(max_missing_rate, 0.0f), 1.0f);
    TV_TRY(check_packed_thresholds(maf, missing, 0.0f));
    TV_ASSIGN(PackedBedPrepared prepared,
              filter_packed_bed(strip_plink_suffix(prefix), 0.0f, maf, missing, /*snps_only=*/false));
    const size_t rows = prepared.row_flip.size();
    if (rows == 0) return runtime_error(std::string(kMsgPackedBedEmpty));
    // Every packed row needs both a flip flag and a MAF value.
    if (prepared.row_maf.size() != rows)
        return runtime_error("packed BED metadata length mismatch: packed_rows=" + std::to_string(rows) +
                             ", maf=" + std::to_string(prepared.row_maf.size()) +
                             ", row_flip=" + std::to_string(prepared.row_flip.size()));
    // The bool copy has to live until run_grm_packed_f32 returns, because args holds only a
    // pointer to it.
    std::unique_ptr<bool[]> flip(new bool[rows]);
    for (size_t r = 0; r < rows; ++r) flip[r] = prepared.row_flip[r] != 0;

    GrmPackedArgs args;
    args.packed = prepared.packed.data();
    args.rows = rows;
    args.cols = prepared.bytes_per_snp;
    args.n_samples = prepared.n_samples;
    args.row_flip = ArrayArg<bool>(flip.get(), rows);
    args.row_maf = ArrayArg<float>(prepared.row_maf.data(), rows);
    args.method = method;
    args.block_cols = block_cols;
    args.threads = threads;
    args.progress_every = progress_every;
    TV_ASSIGN(auto K, run_grm_packed_f32(args, inter));
    GrmResult out;
    out.K = std::move(K);
    // snps counts the rows that survived filtering.
    out.snps = rows;
    out.n = prepared.n_samples;
    return out;
}

bool grm_stream_two_stage(const GrmStreamArgs& args) {
    // A windowed mapping always uses the streamed route, even when the two-stage flag is set.
    return !args.mmap_window_mb && read_env_flag_onyes("TQ_GRM_STREAM_TWO_STAGE");
}

// Validates the method and thresholds first, then takes the two-stage route if it is switched on,
// and otherwise the streamed route.
Result<GrmResult> run_grm_stream_bed_f32(const GrmStreamArgs& args, Interaction& inter) {
    TV_TRY(check_grm_method(args.method));
    TV_TRY(check_grm_thresholds(args.maf_threshold, args.max_missing_rate));
    if (grm_stream_two_stage(args))
        return run_grm_packed_bed_core(args.prefix, args.method, args.maf_threshold, args.max_missing_rate,
                                       args.block_cols, args.threads, args.progress_every, inter);
    TV_ASSIGN(GrmStreamJob job, make_grm_stream_job(args));
    return grm_stream_core_f32(job, inter);
}

// ---- .npy output ----------------------------------------------------------------------------------------------

namespace {

std::string os_text(int errnum) { return io_error_to_text(errnum); }

// A file descriptor closed (and its file removed, unless kept) when the scope ends.
class TempOutput {
public:
    // Closes the descriptor if it is still open and deletes the temporary file unless keep() was
    // called after the rename.
    ~TempOutput() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
    }
    // Creates a new file beside `target` (same directory, so the final rename stays within one file system).
    Status create(const std::string& target) {
        // The counter is shared by every call, and atomic, so concurrent creates in one process
        // try different names.
        static std::atomic<uint64_t> counter{0};
        // O_EXCL fails with EEXIST when a name is taken, which moves on to the next name; any
        // other error stops immediately. After 100 collisions the call reports EEXIST.
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string p = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fd_ = fd;
                path_ = std::move(p);
                return {};
            }
            if (errno != EEXIST) return runtime_error("create npy file failed: " + os_text(errno));
        }
        return runtime_error("create npy file failed: " + os_text(EEXIST));
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    Status close_checked() {
        const int fd = fd_;
        // fd_ is cleared before close, so the destructor never closes the descriptor a second
        // time, even when close fails.
        fd_ = -1;
        if (::close(fd) != 0) return runtime_error("flush npy file failed: " + os_text(errno));
        return {};
    }
    void keep() { kept_ = true; }

private:
    int fd_ = -1;
    std::string path_;
    bool kept_ = false;
};

// Writes all n bytes (continuing short writes, retrying interrupted ones); the errno of a failure.
int write_all(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, std::min<size_t>(n, size_t{1} << 30));
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (w == 0) return EIO;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// An 8 KiB write buffer in front of a descriptor; pieces larger than the buffer go straight to the file.
class BufferedWriter {
public:
    explicit BufferedWriter(int fd) : fd_(fd) {}
    // Appends bytes; the errno of a failed write, else 0.
    int write(const void* data, size_t n) {
        // A piece that fits is only copied into the buffer.
        if (used_ + n <= sizeof(buf_)) {
            std::memcpy(buf_ + used_, data, n);
            used_ += n;
            return 0;
        }
        if (const int e = flush()) return e;
        // After the flush the buffer is empty, so a piece up to 8192 bytes now fits and the
        // recursion ends after one step.
        if (n <= sizeof(buf_)) return write(data, n);
        return write_all(fd_, data, n);
    }
    int flush() {
        const int e = write_all(fd_, buf_, used_);
        // The buffer is emptied even when the write fails.
        used_ = 0;
        return e;
    }

private:
    int fd_;
    char buf_[8192];
    size_t used_ = 0;
};

}  // namespace

// Writes to a temporary file beside path, then fsyncs, closes and renames it, so path only ever
// holds a complete file.
Status write_npy_f32_matrix(const std::string& path, std::span<const float> K, uint64_t n) {
    uint64_t cells = 0;
    // On overflow, cells becomes the maximum value, which no span size can equal, so the call
    // fails as a length mismatch.
    if (__builtin_mul_overflow(n, n, &cells)) cells = std::numeric_limits<uint64_t>::max();
    if (K.size() != cells)
        return runtime_error("write_npy_f32_matrix: data length mismatch, got " + std::to_string(K.size()) +
                             ", expected " + std::to_string(cells));
    TempOutput out;
    TV_TRY(out.create(path));
    auto header = npy_f32_header_v1(n, n);
    if (!header.ok()) return runtime_error("npy header too long for v1.0 format");
    const std::string& h = *header;  // magic (6), version (2), length (2), then the header text
    BufferedWriter w(out.fd());
    struct Piece {
        size_t offset, length;
        const char* what;
    };
    // Each header part is written separately so that a failure names the part that failed.
    const Piece pieces[] = {{0, 6, "write npy magic failed: "},
                            {6, 2, "write npy version failed: "},
                            {8, 2, "write npy header length failed: "},
                            {10, h.size() - 10, "write npy header failed: "}};
    for (const Piece& p : pieces)
        if (const int e = w.write(h.data() + p.offset, p.length)) return runtime_error(p.what + os_text(e));
    if (const int e = w.write(K.data(), K.size() * sizeof(float)))
        return runtime_error("write npy payload failed: " + os_text(e));
    if (const int e = w.flush()) return runtime_error("flush npy file failed: " + os_text(e));
    // The data reaches disk before the rename makes the file visible at path.
    if (::fsync(out.fd()) != 0) return runtime_error("flush npy file failed: " + os_text(errno));
    TV_TRY(out.close_checked());
    if (::rename(out.path().c_str(), path.c_str()) != 0)
        return runtime_error("create npy file failed: " + os_text(errno));
    // After the rename the temporary name no longer exists, and keep() stops the destructor from
    // unlinking it.
    out.keep();
    return {};
}

// Compares device and inode numbers, so an output path that names an input file through another
// spelling or a hard link is still refused.
Status check_npy_output_not_input(const std::string& path, const std::string& prefix) {
    struct stat out_st;
    // An output that does not exist yet cannot be an input.
    if (::stat(path.c_str(), &out_st) != 0) return {};
    // The streamed route reads prefix + extension, the two-stage route the prefix without a PLINK extension.
    for (const std::string& base : {prefix, strip_plink_suffix(prefix)}) {
        for (const char* ext : {".bed", ".bim", ".fam"}) {
            struct stat in_st;
            const std::string in = base + ext;
            if (::stat(in.c_str(), &in_st) == 0 && in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino)
                return runtime_error("out_npy_path must not be an input file: " + path + " is " + in);
        }
    }
    return {};
}

}  // namespace tavrel
