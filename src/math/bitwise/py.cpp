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

// An in-place update of dst from src: dst must be contiguous and as long as src; the update runs on the default pool.
Status update_words(std::string_view op, WordsOut& dst, const Words& src, std::string_view src_name,
                    void (*update)(std::span<uint64_t>, std::span<const uint64_t>)) {
    if (!contiguous(dst)) return runtime_error(std::string(op) + ": dst must be contiguous");
    const auto s = src.row_major();
    if (dst.size() != s.size())
        return runtime_error(bitwise_length_mismatch_text(op, "dst", dst.size(), src_name, s.size()));
    run_in_pool(PoolRef(), [&] { update(writable_span(dst), s.span()); });
    return {};
}

struct PopcountArgs {
    Words words;
};
uint64_t popcount(const PopcountArgs& a) {
    const auto w = a.words.row_major();
    return run_in_pool(PoolRef(), [&] { return tavrel::popcount(w.span()); });
}

struct AndPopcountArgs {
    Words lhs, rhs;
};
Result<uint64_t> and_popcount(const AndPopcountArgs& args) {
    const auto a = args.lhs.row_major();
    const auto b = args.rhs.row_major();
    if (a.size() != b.size())
        return runtime_error(bitwise_length_mismatch_text("and_popcount", "lhs", a.size(), "rhs", b.size()));
    return run_in_pool(PoolRef(), [&] { return tavrel::and_popcount(a.span(), b.span()); });
}

struct BitandAssignArgs {
    WordsOut dst;
    Words rhs;
};
Status bitand_assign(BitandAssignArgs& a) {
    return update_words("bitand_assign", a.dst, a.rhs, "rhs", &tavrel::bitand_assign);
}

struct BitorIntoArgs {
    WordsOut dst;
    Words src;
};
Status bitor_into(BitorIntoArgs& a) {
    return update_words("bitor_into", a.dst, a.src, "src", &tavrel::bitor_into);
}

struct BitnotMaskedArgs {
    WordsOut words;
    uint64_t n_valid_bits = 0;
};
Status bitnot_masked(BitnotMaskedArgs& a) {
    if (!contiguous(a.words)) return runtime_error("bitnot_masked: words must be contiguous");
    const size_t m = a.words.size();
    if (a.n_valid_bits / 64 > m || (a.n_valid_bits / 64 == m && a.n_valid_bits % 64 != 0))
        return runtime_error(bitnot_capacity_text(a.n_valid_bits, m));
    run_in_pool(PoolRef(), [&] { tavrel::bitnot_masked(writable_span(a.words), a.n_valid_bits); });
    return {};
}

using py::required;

const py::Function popcount_fn =
    py::function<&popcount>("popcount", py::params(required(&PopcountArgs::words, "words")));
const py::Function and_popcount_fn = py::function<&and_popcount>(
    "and_popcount", py::params(required(&AndPopcountArgs::lhs, "lhs"), required(&AndPopcountArgs::rhs, "rhs")));
const py::Function bitand_assign_fn = py::function<&bitand_assign>(
    "bitand_assign", py::params(required(&BitandAssignArgs::dst, "dst"), required(&BitandAssignArgs::rhs, "rhs")));
const py::Function bitor_into_fn = py::function<&bitor_into>(
    "bitor_into", py::params(required(&BitorIntoArgs::dst, "dst"), required(&BitorIntoArgs::src, "src")));
const py::Function bitnot_masked_fn = py::function<&bitnot_masked>(
    "bitnot_masked", py::params(required(&BitnotMaskedArgs::words, "words"),
                                required(&BitnotMaskedArgs::n_valid_bits, "n_valid_bits")));

}  // namespace
}  // namespace tavrel
