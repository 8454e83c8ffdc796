// NumPy arrays at the boundary: borrowed views of arguments and new arrays for results.
//
// Every array argument is registered for the duration of the call in a process-wide borrow registry that records
// the byte range each borrow covers. A writable borrow is refused while any other borrow overlaps its memory,
// and any borrow is refused while an overlapping writable one is live: so an operation never writes memory that
// it (or a concurrent call that released the interpreter lock) also reads. A refusal is an internal failure, as is
// a writable borrow of a read-only array. An entry whose output may be the very array given as one of its inputs
// binds both as LateArray and registers them with borrow_together(): identical arrays then share one borrow.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "frame/numpy.hpp"

namespace tavrel::py {

enum class Access { ReadOnly, Writable };

template <class T>
constexpr int npy_type_of() {
    if constexpr (std::is_same_v<T, float>) return NPY_FLOAT32;
    else if constexpr (std::is_same_v<T, double>) return NPY_FLOAT64;
    else if constexpr (std::is_same_v<T, uint8_t>) return NPY_UINT8;
    else if constexpr (std::is_same_v<T, int8_t>) return NPY_INT8;
    else if constexpr (std::is_same_v<T, int32_t>) return NPY_INT32;
    else if constexpr (std::is_same_v<T, uint32_t>) return NPY_UINT32;
    else if constexpr (std::is_same_v<T, int64_t>) return NPY_INT64;
    else if constexpr (std::is_same_v<T, uint64_t>) return NPY_UINT64;
    else if constexpr (std::is_same_v<T, bool>) return NPY_BOOL;
    else static_assert(sizeof(T) == 0, "unsupported array element type");
}

// One registered borrow; gives it back when destroyed.
class BorrowToken {
public:
    BorrowToken() = default;
    explicit BorrowToken(uint64_t id) : id_(id) {}
    BorrowToken(BorrowToken&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
    BorrowToken& operator=(BorrowToken&& o) noexcept {
        if (this != &o) {
            release();
            id_ = std::exchange(o.id_, 0);
        }
        return *this;
    }
    ~BorrowToken() { release(); }

private:
    void release();
    uint64_t id_ = 0;
};

namespace detail {
// Checks element type and dimension count; on mismatch sets TypeError "'X' object cannot be cast as 'ndarray'".
bool check_array(PyObject* obj, int type_num, int ndim);
// Registers a borrow of the array's memory. Throws InternalFailure naming `arg` on a conflict or when a writable
// borrow is asked of a read-only array.
BorrowToken register_borrow(PyObject* array, size_t itemsize, bool writable, const char* arg);
// Number of live borrows (for tests of the registry).
size_t live_borrows();
// One LateArray as borrow_together sees it.
struct LateBorrow {
    PyObject* obj;
    const char* name;
    bool writable;
    size_t itemsize;
    const char* data;
    int nd;
    const int64_t* shape;
    const int64_t* strides;
    BorrowToken* token;
};
void register_late_borrows(LateBorrow* items, size_t n);
}  // namespace detail

// A borrowed view of an array argument with element type T and ND dimensions.
template <class T, int ND, Access A>
class NdArray {
public:
    using value_type = T;
    using pointer = std::conditional_t<A == Access::Writable, T*, const T*>;
    static constexpr int ndim = ND;
    static constexpr Access access = A;

    NdArray() = default;
    NdArray(NdArray&&) noexcept = default;
    NdArray& operator=(NdArray&&) noexcept = default;

    // Binds obj (lock held); false with TypeError set when the type, element type or dimension count differ.
    static bool bind(PyObject* obj, const char* arg, NdArray& out) {
        if (!bind_unregistered(obj, out)) return false;
        out.token_ = detail::register_borrow(obj, sizeof(T), A == Access::Writable, arg);
        return true;
    }
    // The same without registering a borrow: for LateArray, whose borrows the entry registers together.
    static bool bind_unregistered(PyObject* obj, NdArray& out) {
        if (!ensure_numpy()) return false;
        if (!detail::check_array(obj, npy_type_of<T>(), ND)) return false;
        auto* a = reinterpret_cast<PyArrayObject*>(obj);
        out.obj_ = obj;
        out.data_ = static_cast<char*>(PyArray_DATA(a));
        for (int i = 0; i < ND; ++i) {
            out.shape_[i] = static_cast<int64_t>(PyArray_DIM(a, i));
            out.strides_[i] = static_cast<int64_t>(PyArray_STRIDE(a, i));
        }
        return true;
    }

protected:
    // What borrow_together needs of a LateArray.
    detail::LateBorrow late_borrow_of(const char* name) {
        return detail::LateBorrow{obj_, name, A == Access::Writable, sizeof(T), data_, ND, shape_.data(),
                                  strides_.data(), &token_};
    }

public:

    PyObject* object() const { return obj_; }
    int64_t shape(int i) const { return shape_[i]; }
    size_t dim(int i) const { return static_cast<size_t>(shape_[i]); }
    int64_t stride_bytes(int i) const { return strides_[i]; }
    size_t size() const {
        size_t n = 1;
        for (int i = 0; i < ND; ++i) n *= static_cast<size_t>(shape_[i]);
        return n;
    }
    bool empty() const { return size() == 0; }

    // C order: the last dimension varies fastest with stride sizeof(T) (dimensions of length 1 ignored).
    bool is_c_contiguous() const {
        int64_t expect = sizeof(T);
        for (int i = ND - 1; i >= 0; --i) {
            if (shape_[i] == 0) return true;
            if (shape_[i] != 1 && strides_[i] != expect) return false;
            expect *= shape_[i];
        }
        return true;
    }
    bool is_f_contiguous() const {
        int64_t expect = sizeof(T);
        for (int i = 0; i < ND; ++i) {
            if (shape_[i] == 0) return true;
            if (shape_[i] != 1 && strides_[i] != expect) return false;
            expect *= shape_[i];
        }
        return true;
    }

    // The raw data pointer (first element); meaningful on its own only for contiguous arrays.
    pointer data() const { return reinterpret_cast<pointer>(data_); }

    // The elements as one contiguous block: requires C order (for one dimension: unit stride) or, for one
    // dimension only, also accepts Fortran order; otherwise TypeError "The given array is not contiguous".
    Result<std::span<std::remove_pointer_t<pointer>>> span() const {
        if (!(is_c_contiguous() || (ND == 1 && is_f_contiguous())))
            return type_error("The given array is not contiguous");
        return std::span<std::remove_pointer_t<pointer>>(data(), size());
    }

    // Element access through the strides, in logical index order.
    const T& operator()(size_t i) const requires(ND == 1) {
        return *reinterpret_cast<const T*>(data_ + static_cast<int64_t>(i) * strides_[0]);
    }
    const T& operator()(size_t i, size_t j) const requires(ND == 2) {
        return *reinterpret_cast<const T*>(data_ + static_cast<int64_t>(i) * strides_[0] +
                                           static_cast<int64_t>(j) * strides_[1]);
    }
    T& at(size_t i) requires(ND == 1 && A == Access::Writable) {
        return *reinterpret_cast<T*>(data_ + static_cast<int64_t>(i) * strides_[0]);
    }
    T& at(size_t i, size_t j) requires(ND == 2 && A == Access::Writable) {
        return *reinterpret_cast<T*>(data_ + static_cast<int64_t>(i) * strides_[0] +
                                     static_cast<int64_t>(j) * strides_[1]);
    }

    // The elements in logical row-major order: a view of the array when it is laid out so, else a copy.
    class RowMajor {
    public:
        RowMajor() = default;
        RowMajor(const RowMajor&) = delete;
        RowMajor(RowMajor&&) noexcept = default;
        RowMajor& operator=(RowMajor&&) noexcept = default;
        const T* data() const { return ptr_; }
        size_t size() const { return n_; }
        std::span<const T> span() const { return {ptr_, n_}; }
        const T& operator[](size_t i) const { return ptr_[i]; }
        bool copied() const { return !copy_.empty(); }

    private:
        friend class NdArray;
        std::vector<T> copy_;
        const T* ptr_ = nullptr;
        size_t n_ = 0;
    };
    RowMajor row_major() const {
        RowMajor r;
        r.n_ = size();
        if (is_c_contiguous()) {
            r.ptr_ = reinterpret_cast<const T*>(data_);
            return r;
        }
        r.copy_.resize(r.n_);
        copy_logical(r.copy_.data());
        r.ptr_ = r.copy_.data();
        return r;
    }
    // Copies the elements in logical row-major order into dst (size() elements).
    void copy_logical(T* dst) const {
        if (size() == 0) return;
        if (is_c_contiguous()) {
            std::memcpy(dst, data_, size() * sizeof(T));
            return;
        }
        if constexpr (ND == 1) {
            for (int64_t i = 0; i < shape_[0]; ++i) dst[i] = *reinterpret_cast<const T*>(data_ + i * strides_[0]);
        } else {
            std::array<int64_t, ND> idx{};
            for (size_t k = 0, n = size(); k < n; ++k) {
                int64_t off = 0;
                for (int d = 0; d < ND; ++d) off += idx[d] * strides_[d];
                dst[k] = *reinterpret_cast<const T*>(data_ + off);
                for (int d = ND - 1; d >= 0; --d) {
                    if (++idx[d] < shape_[d]) break;
                    idx[d] = 0;
                }
            }
        }
    }
    std::vector<T> to_vector() const {
        std::vector<T> v(size());
        copy_logical(v.data());
        return v;
    }

private:
    PyObject* obj_ = nullptr;
    char* data_ = nullptr;
    std::array<int64_t, ND> shape_{};
    std::array<int64_t, ND> strides_{};
    BorrowToken token_;
};

template <class T, int ND>
using ArrayRO = NdArray<T, ND, Access::ReadOnly>;
template <class T, int ND>
using ArrayRW = NdArray<T, ND, Access::Writable>;

// An array argument bound without a borrow: the entry registers the borrows of its LateArrays itself, with
// borrow_together(), so that an output may be the very array given as another argument (an in-place update of
// an input, an output given as its own input). Every LateArray must be passed to borrow_together() before use.
template <class T, int ND, Access A>
class LateArray : public NdArray<T, ND, A> {
public:
    static bool bind(PyObject* obj, const char* arg, LateArray& out) {
        out.name_ = arg;
        return NdArray<T, ND, A>::bind_unregistered(obj, out);
    }
    detail::LateBorrow late_borrow() { return this->late_borrow_of(name_); }

private:
    const char* name_ = "";
};

// Registers the borrows of the given LateArrays in order. Arrays that are the very same array (same memory, element
// size, shape and strides) share one borrow, writable when any of them is written; every other overlap is refused by
// the registry as for any argument (an internal failure naming the argument), before anything is read or written.
template <class... Arrays>
void borrow_together(Arrays&... arrays) {
    detail::LateBorrow items[] = {arrays.late_borrow()...};
    detail::register_late_borrows(items, sizeof...(Arrays));
}

namespace detail {
// The dimensions of a result shape (at most 8) as NumPy's type; returns their number.
inline int shape_dims(std::initializer_list<int64_t> shape, npy_intp* dims) {
    if (shape.size() > 8) internal_failure("array shapes have at most 8 dimensions");
    int nd = 0;
    for (int64_t d : shape) dims[nd++] = static_cast<npy_intp>(d);
    return nd;
}
inline size_t shape_size(std::initializer_list<int64_t> shape) {
    size_t n = 1;
    for (int64_t d : shape) n *= static_cast<size_t>(d);
    return n;
}
}  // namespace detail

// A new C-ordered array for a result. Created with the lock held; its data may then be written without the lock
// until it is handed to Python.
template <class T>
class NewArray {
public:
    NewArray() = default;
    T* data() const { return data_; }
    size_t size() const { return size_; }
    std::span<T> span() const { return {data_, size_}; }
    PyRef take() { return std::move(obj_); }
    PyObject* get() const { return obj_.get(); }
    explicit operator bool() const { return bool(obj_); }

    // Null (with MemoryError / the NumPy error set) when it cannot be created.
    static NewArray create(std::initializer_list<int64_t> shape) {
        NewArray a;
        if (!ensure_numpy()) return a;
        npy_intp dims[8];
        const int nd = detail::shape_dims(shape, dims);
        const size_t n = detail::shape_size(shape);
        a.obj_ = PyRef::steal(PyArray_ZEROS(nd, dims, npy_type_of<T>(), 0));
        if (!a.obj_) return a;
        a.data_ = static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.obj_.get())));
        a.size_ = n;
        return a;
    }

private:
    PyRef obj_;
    T* data_ = nullptr;
    size_t size_ = 0;
};

namespace detail {
PyObject* array_adopting(void* owner, void (*destroy)(void*), void* data, int type_num, int nd, const npy_intp* dims);
}

// A C-ordered array that takes over a vector's memory (no copy); null with an error set on failure. Vectors with
// another allocator (UninitVector of base/uninit.hpp) are adopted the same way.
template <class T, class Alloc = std::allocator<T>>
PyRef array_from_vector(std::vector<T, Alloc>&& v, std::initializer_list<int64_t> shape) {
    if (!ensure_numpy()) return {};
    npy_intp dims[8];
    const int nd = detail::shape_dims(shape, dims);
    const size_t n = detail::shape_size(shape);
    if (n != v.size()) internal_failure("array_from_vector: shape does not match the vector length");
    using Vec = std::vector<T, Alloc>;
    auto* owner = new Vec(std::move(v));
    return PyRef::steal(detail::array_adopting(
        owner, [](void* p) { delete static_cast<Vec*>(p); }, owner->data(), npy_type_of<T>(), nd, dims));
}

template <class T, class Alloc = std::allocator<T>>
PyRef array_from_vector(std::vector<T, Alloc>&& v) {
    const auto n = static_cast<int64_t>(v.size());
    return array_from_vector<T, Alloc>(std::move(v), {n});
}

}  // namespace tavrel::py
