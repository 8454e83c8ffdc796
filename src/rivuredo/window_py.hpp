// The Python form of window summaries shared by the window scans: (window_index, chrom, start, end, n_candidates,
// score, selected).
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "frame/binder.hpp"
#include "rivuredo/windows.hpp"

namespace tavrel::rivuredo {

using WindowTuple = std::tuple<uint64_t, std::string, int64_t, int64_t, uint64_t, double, py::PyList<uint64_t>>;

inline py::PyList<WindowTuple> window_tuples(std::vector<WindowResult> results) {
    py::PyList<WindowTuple> out;
    out.items.reserve(results.size());
    for (WindowResult& w : results)
        out.items.emplace_back(w.window_index, std::move(w.chrom), w.start, w.end, w.n_candidates, w.score,
                               py::PyList<uint64_t>{std::move(w.selected)});
    return out;
}

}  // namespace tavrel::rivuredo
