// gfd_packbits_from_dosage_block: a float32 dosage block packed into two bit planes per row.
#include "base/checked.hpp"
#include "frame/binder.hpp"
#include "io/gfreader/packbits.hpp"

namespace tavrel {

namespace {

Result<py::PyRef> gfd_packbits_from_dosage_block(py::ArrayRO<float, 2> block) {
    const size_t m = block.dim(0), n = block.dim(1);
    if (n == 0) {
        auto empty = py::NewArray<uint8_t>::create({0, 0});
        if (!empty) return py::fetch_error();
        return empty.take();
    }
    const size_t B = (n + 7) / 8;
    if (!checked_mul(2, m, B) || 2 * m > static_cast<size_t>(INT64_MAX))
        return memory_error("gfd_packbits_from_dosage_block: output size overflows");
    auto out = py::NewArray<uint8_t>::create({static_cast<int64_t>(2 * m), static_cast<int64_t>(B)});
    if (!out) return py::fetch_error();
    // A block in another layout is copied into C order once; a C-ordered block is read in place.
    const auto values = block.row_major();
    uint8_t* dst = out.data();
    py::without_gil([&] { pack_dosage_bitplanes(values.data(), m, n, dst); });
    return out.take();
}

const py::Function gfd_packbits_from_dosage_block_fn =
    py::function<&gfd_packbits_from_dosage_block>("gfd_packbits_from_dosage_block", {"block"});

}  // namespace

}  // namespace tavrel
