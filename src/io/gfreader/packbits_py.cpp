// gfd_packbits_from_dosage_block: a float32 dosage block packed into two bit planes per row.
#include "frame/binder.hpp"
#include "io/gfreader/packbits.hpp"

namespace tavrel {

namespace {

struct GfdPackbitsFromDosageBlockArgs {
    py::ArrayRO<float, 2> block;
};

Result<py::PyRef> gfd_packbits_from_dosage_block(const GfdPackbitsFromDosageBlockArgs& a) {
    const size_t m = a.block.dim(0), n = a.block.dim(1);
    TV_ASSIGN(const DosageBitplanesShape shape, dosage_bitplanes_shape(m, n));
    auto out = py::NewArray<uint8_t>::create({static_cast<int64_t>(shape.rows), static_cast<int64_t>(shape.row_bytes)});
    if (!out) return py::fetch_error();
    if (n == 0) return out.take();
    // A block in another layout is copied into C order once; a C-ordered block is read in place.
    const auto values = a.block.row_major();
    uint8_t* dst = out.data();
    py::without_gil([&] { pack_dosage_bitplanes(values.data(), m, n, dst); });
    return out.take();
}

const py::Function gfd_packbits_from_dosage_block_fn = py::function<&gfd_packbits_from_dosage_block>(
    "gfd_packbits_from_dosage_block", py::params(py::required(&GfdPackbitsFromDosageBlockArgs::block, "block")));

}  // namespace

}  // namespace tavrel
