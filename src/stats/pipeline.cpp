/*
 * Builds the stage-timing text and implements the association-table sink. Pieces formatted in
 * parallel are joined in piece order into a pending block. send hands that block to the writer
 * thread and adds its lines to the sent count, and finish joins the writer.
 */
#include "stats/pipeline.hpp"

#include <algorithm>
#include <cstdio>

namespace tavrel {

std::string fixed_decimals(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string stage_timing_text(const StageTimes& times, double total, std::string_view consume_label,
                              bool with_overlap) {
    auto stage = [&](std::string_view name, double seconds) {
        // A zero or negative total gives every stage 0% instead of dividing by it.
        const double percent = total > 0.0 ? 100.0 * seconds / total : 0.0;
        return std::string(name) + "=" + fixed_decimals(seconds, 3) + "s (" + fixed_decimals(percent, 1) + "%)";
    };
    // Example: with total 10, decode 4 and consume 7, other is max(10 - 11, 0) = 0 and overlap is
    // max(11 - 10, 0) = 1, which is 10.0%.
    std::string text = stage("decode", times.decode) + ", " + stage(consume_label, times.consume) + ", " +
                       stage("other", std::max(total - times.decode - times.consume, 0.0));
    if (with_overlap) text += ", " + stage("overlap", std::max(times.decode + times.consume - total, 0.0));
    return text + ", total=" + fixed_decimals(total, 3) + "s";
}

AssocTableSink::AssocTableSink(std::string path, size_t max_rows, size_t piece_rows, AssocTsvWriterOptions options)
    : piece_rows_(std::max<size_t>(piece_rows, 1)) {
    pieces_.resize((max_rows + piece_rows_ - 1) / piece_rows_);
    writer_ = start_assoc_tsv_writer(std::move(path), options);
}

void AssocTableSink::append_pieces(size_t n_pieces) {
    // The joined size is reserved once, so the appends below do not reallocate.
    size_t bytes = pending_.size();
    for (size_t k = 0; k < n_pieces; ++k) bytes += pieces_[k].text.size();
    pending_.reserve(bytes);
    for (size_t k = 0; k < n_pieces; ++k) {
        pending_ += pieces_[k].text;
        pending_lines_ += pieces_[k].lines;
    }
}

Status AssocTableSink::send() {
    if (pending_lines_ == 0) return {};
    // pending_ and its line count are reset before the hand-off, so the next chunk starts a fresh
    // block whatever the send returns.
    std::string block = std::exchange(pending_, std::string());
    const uint64_t lines = std::exchange(pending_lines_, 0);
    TV_TRY(send_assoc_tsv_block(*writer_, std::move(block)));
    // The sent-line count saturates at UINT64_MAX instead of wrapping.
    if (__builtin_add_overflow(lines_sent_, lines, &lines_sent_)) lines_sent_ = UINT64_MAX;
    return {};
}

Status AssocTableSink::finish(Status scan_status) { return finish_assoc_tsv_writer(*writer_, std::move(scan_status)); }

}  // namespace tavrel
