/*
 * Runs the beam search over each window of a bin file and keeps the best one. scan_windows checks
 * extension and step, loads the matrix, checks the response against its sample count and builds
 * the window list. For each window that has rows, it gets the window's bits, searches them through
 * one WindowSearch, maps the picks to file rows and lets window_beats_best decide whether the
 * window replaces the best. WindowSearch keeps the packed binary response between calls, so one
 * instance must serve the whole loop.
 */
#include "rivuredo/window_scan.hpp"

#include <cmath>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/numtext.hpp"
#include "base/pool.hpp"
#include "rivuredo/beam.hpp"
#include "rivuredo/beam_core.hpp"
#include "rivuredo/bin_rows.hpp"

namespace tavrel::rivuredo {

namespace {

// Message tails; scan_error puts the entry's name in front of them, as in
// "beam_scan_windows_binary_mcc_bin: extension must be > 0".
constexpr std::string_view kMsgExtension = ": extension must be > 0";
constexpr std::string_view kMsgStep = ": step must be > 0";
constexpr std::string_view kMsgYLength = ": y length=";
constexpr std::string_view kMsgBinarySmaller = " is smaller than bin n_samples=";
constexpr std::string_view kMsgContinuousSmaller = " smaller than n_samples=";
constexpr std::string_view kMsgNotFinite = ": y must be finite for continuous mode; found y[";
constexpr std::string_view kMsgNoWindows = ": no windows available";
constexpr std::string_view kMsgNoValidWindow = ": no valid window/candidate found";

// Rank keys that differ by at most this much count as a tie, and the tie goes to the shorter rule.
constexpr double kScoreTieTolerance = 1e-12;

// A uint8_t response selects the binary MCC search, and a double response selects the continuous
// |r| search.
template <class Y>
constexpr bool kBinary = std::is_same_v<Y, uint8_t>;

Error scan_error(std::string_view entry, std::string rest) {
    return runtime_error(std::string(entry) + std::move(rest));
}

// The response tests of the scan itself (the binary values are left to the search).
template <class Y>
Status check_response(std::string_view entry, std::span<const Y> y, uint64_t n_samples) {
    // Only y[0 .. n_samples) is used, so a longer y is accepted. For example, 90 values against
    // n_samples=100 give "...: y length=90 is smaller than bin n_samples=100".
    if (y.size() < n_samples)
        return scan_error(entry, std::string(kMsgYLength) + std::to_string(y.size()) +
                                     std::string(kBinary<Y> ? kMsgBinarySmaller : kMsgContinuousSmaller) +
                                     std::to_string(n_samples));
    // Only the continuous mode scans values here, and it reports the first non-finite index.
    if constexpr (!kBinary<Y>) {
        for (uint64_t i = 0; i < n_samples; ++i)
            if (!std::isfinite(y[i]))
                return scan_error(entry, std::string(kMsgNotFinite) + std::to_string(i) +
                                             "]=" + format_shortest_decimal(y[i]));
    }
    return ok_status();
}

// The search of one window's rows on the default pool. The binary response is tested and packed at the first
// window searched, where the search would test it first, and serves every later window: packing it per window cost
// more than searching a window of a few rows.
template <class Y>
class WindowSearch {
public:
    // Holds references only, so y and the options must outlive the search.
    WindowSearch(std::span<const Y> y, uint64_t n_samples, const WindowScanOptions& o)
        : y_(y), n_samples_(n_samples), o_(o) {}

    Result<BeamSearchResult> operator()(std::span<const uint64_t> bits, uint64_t row_words, uint64_t n_rows) {
        if constexpr (kBinary<Y>) {
            // The response is packed on the first call. If packing fails, packed_ stays empty and
            // the error is returned from that call.
            if (!packed_) {
                TV_ASSIGN(BeamBinaryResponse packed, prepare_beam_binary_response(y_, n_samples_));
                packed_ = std::move(packed);
            }
            return run_in_pool(PoolRef(), [&] {
                return beam_search_and_binary_mcc_packed(beam_switches(), *packed_, bits, row_words, n_rows,
                                                         o_.max_pick, o_.beam_width);
            });
        } else {
            return run_in_pool(PoolRef(), [&] {
                return beam_search_and_continuous_abs_corr(y_, bits, row_words, n_rows, n_samples_, o_.max_pick,
                                                           o_.beam_width);
            });
        }
    }

private:
    std::span<const Y> y_;
    uint64_t n_samples_;
    const WindowScanOptions& o_;
    std::optional<BeamBinaryResponse> packed_;
};

// One body serves both entries; Y picks the search and the response checks.
template <class Y>
Result<WindowScanResult> scan_windows(std::string_view entry, const std::string& bin_path, std::span<const Y> y,
                                      const WindowScanOptions& o) {
    // A zero extension is rejected before the file is loaded.
    if (o.extension == 0) return scan_error(entry, std::string(kMsgExtension));
    // The default step is at least 1, so only an explicit step of 0 reaches the next test.
    const uint64_t step = resolve_window_step(o.step, o.extension);
    if (step == 0) return scan_error(entry, std::string(kMsgStep));
    // The memory-mapped loader of the beam searches, not this namespace's whole-file reader of the same name.
    TV_ASSIGN(const BitRowMatrix m, ::tavrel::load_bin01_as_u64_words(bin_path));
    TV_TRY(check_response(entry, y, m.n_samples));

    const std::string prefix = std::string(entry) + ": ";
    auto built = build_scan_windows(bin_path, m.n_rows, o.extension, step);
    if (!built.ok()) return built.error().with_prefix(prefix);
    const ScanWindows list = std::move(built).value();
    const std::vector<ScanWindow>& windows = list.windows;
    // An empty list comes from build_scan_windows when sites are read and the file has no rows.
    if (windows.empty()) return scan_error(entry, std::string(kMsgNoWindows));

    WindowSearch<Y> search(y, m.n_samples, o);
    WindowScanResult out;
    bool have_best = false;
    // window_index is i + 1, so windows skipped for having no rows still use up their numbers.
    for (size_t i = 0; i < windows.size(); ++i) {
        const ScanWindow& w = windows[i];
        if (w.rows.empty()) continue;
        const uint64_t n_rows = w.rows.size();
        // Declared per window because the span returned by window_row_bits may view it; it must
        // live until the search returns.
        std::vector<uint64_t> gathered;
        auto found = [&]() -> Result<BeamSearchResult> {
            TV_ASSIGN(const std::span<const uint64_t> bits, window_row_bits(m, w.rows, gathered));
            return search(bits, m.row_words, n_rows);
        }();
        if (!found.ok()) return found.error().with_prefix(prefix);
        // The search returns indices into the window's rows, and they are turned back into file
        // rows here.
        std::vector<uint64_t> selected = map_local_to_global(found->selected, w.rows);
        const double score = found->score;

        if (window_beats_best(have_best, out.best_score, out.selected.size(), score, selected.size())) {
            have_best = true;
            // Copied, not moved, because selected may still be moved into window_results below.
            out.selected = selected;
            out.best_score = score;
            out.best_chrom = w.chrom;
            out.best_start = w.start;
            out.best_end = w.end;
            out.best_n_candidates = n_rows;
        }
        if (o.return_window_results)
            out.window_results.push_back(
                WindowResult{i + 1, w.chrom, w.start, w.end, n_rows, score, std::move(selected)});
        ++out.n_windows_evaluated;
    }
    // The first window that is searched always becomes the best, so this error means no window had
    // rows; an "ALL" window over zero rows is one example.
    if (!have_best) return scan_error(entry, std::string(kMsgNoValidWindow));
    return out;
}

}  // namespace

// Example: the best scores 0.5 with 3 rows. A candidate scoring 0.5 + 1e-13 with 2 rows ties and
// wins by being shorter. With 3 rows it loses, so the earlier window is kept.
bool window_beats_best(bool have_best, double best_score, size_t best_len, double score, size_t len) {
    if (!have_best || best_len == 0) return true;
    const double s = beam::rank_key(score), b = beam::rank_key(best_score);
    if (s > b) return true;
    // Two minus infinities differ by NaN, which is not within the tolerance.
    return std::abs(s - b) <= kScoreTieTolerance && len < best_len;
}

// The binary entry passes its name, and a byte response selects the MCC search.
Result<WindowScanResult> beam_scan_windows_binary_mcc(const std::string& bin_path, std::span<const uint8_t> y,
                                                      const WindowScanOptions& options) {
    return scan_windows(kBinaryWindowScan, bin_path, y, options);
}

// The continuous entry passes its name, and a double response selects the |r| search.
Result<WindowScanResult> beam_scan_windows_continuous_corr(const std::string& bin_path, std::span<const double> y,
                                                           const WindowScanOptions& options) {
    return scan_windows(kContinuousWindowScan, bin_path, y, options);
}

}  // namespace tavrel::rivuredo
