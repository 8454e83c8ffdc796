// Python entries of the bit-vector operations. They keep the interpreter lock for the whole call (the work is
// short and memory-bound) and run on the default pool. Read-only arrays in any layout are read in logical order
// (a strided or reversed view is copied once); written arrays must be contiguous. A written array that is
// read-only, or that shares memory with another argument, is refused by the borrow registry while binding, before
// anything is changed.
#include "frame/binder.hpp"
#include "math/bitwise/bitwise.hpp"
#include "base/pool.hpp"

namespace tavrel {
namespace {

using Words = py::ArrayRO<uint64_t, 1>;
using WordsOut = py::ArrayRW<uint64_t, 1>;

bool contiguous(const WordsOut& a) { return a.is_c_contiguous() || a.is_f_contiguous(); }

std::span<uint64_t> writable_span(WordsOut& a) { return {a.data(), a.size()}; }

uint64_t popcount_entry(Words words) {
    const auto w = words.row_major();
    return run_in_pool(PoolRef(), [&] { return popcount(w.span()); });
}

Result<uint64_t> and_popcount_entry(Words lhs, Words rhs) {
    const auto a = lhs.row_major();
    const auto b = rhs.row_major();
    if (a.size() != b.size())
        return runtime_error(bitwise_length_mismatch_text("and_popcount", "lhs", a.size(), "rhs", b.size()));
    return run_in_pool(PoolRef(), [&] { return and_popcount(a.span(), b.span()); });
}

Status bitand_assign_entry(WordsOut dst, Words rhs) {
    if (!contiguous(dst)) return runtime_error("bitand_assign: dst must be contiguous");
    const auto b = rhs.row_major();
    if (dst.size() != b.size())
        return runtime_error(bitwise_length_mismatch_text("bitand_assign", "dst", dst.size(), "rhs", b.size()));
    run_in_pool(PoolRef(), [&] { bitand_assign(writable_span(dst), b.span()); });
    return {};
}

Status bitor_into_entry(WordsOut dst, Words src) {
    if (!contiguous(dst)) return runtime_error("bitor_into: dst must be contiguous");
    const auto s = src.row_major();
    if (dst.size() != s.size())
        return runtime_error(bitwise_length_mismatch_text("bitor_into", "dst", dst.size(), "src", s.size()));
    run_in_pool(PoolRef(), [&] { bitor_into(writable_span(dst), s.span()); });
    return {};
}

Status bitnot_masked_entry(WordsOut words, uint64_t n_valid_bits) {
    if (!contiguous(words)) return runtime_error("bitnot_masked: words must be contiguous");
    const size_t m = words.size();
    if (n_valid_bits / 64 > m || (n_valid_bits / 64 == m && n_valid_bits % 64 != 0))
        return runtime_error(bitnot_capacity_text(n_valid_bits, m));
    run_in_pool(PoolRef(), [&] { bitnot_masked(writable_span(words), n_valid_bits); });
    return {};
}

const py::Function popcount_fn = py::function<&popcount_entry>("popcount", {"words"});
const py::Function and_popcount_fn = py::function<&and_popcount_entry>("and_popcount", {"lhs", "rhs"});
const py::Function bitand_assign_fn = py::function<&bitand_assign_entry>("bitand_assign", {"dst", "rhs"});
const py::Function bitor_into_fn = py::function<&bitor_into_entry>("bitor_into", {"dst", "src"});
const py::Function bitnot_masked_fn =
    py::function<&bitnot_masked_entry>("bitnot_masked", {"words", "n_valid_bits"});

}  // namespace
}  // namespace tavrel
