#define TAVREL_NUMPY_DEFINE_API
#include "frame/ndarray.hpp"

#include <atomic>
#include <mutex>
#include <string>

#include "frame/convert.hpp"
#include "frame/errors.hpp"

namespace tavrel::py {

bool ensure_numpy() {
    static std::atomic<bool> ready{false};
    if (ready.load(std::memory_order_acquire)) return true;
    // Lock held: no other thread runs this concurrently.
    if (_import_array() < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
        return false;
    }
    ready.store(true, std::memory_order_release);
    return true;
}

namespace {

struct Borrow {
    uint64_t id;
    uintptr_t lo, hi;  // byte range [lo, hi) that the array's elements cover
    bool writable;
};

// Borrows are registered under the interpreter lock, but a view may be released from a scope that runs without it,
// so the list has its own lock: a spin lock, as the critical sections are a few instructions long.
class SpinLock {
public:
    void lock() {
        while (flag_.test_and_set(std::memory_order_acquire)) {
        }
    }
    void unlock() { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};
SpinLock g_mutex;
std::vector<Borrow> g_borrows;  // few live at a time: a linear scan beats a map
uint64_t g_next_id = 1;

}  // namespace

void BorrowToken::release() {
    if (id_ == 0) return;
    std::lock_guard<SpinLock> lock(g_mutex);
    for (size_t i = 0; i < g_borrows.size(); ++i) {
        if (g_borrows[i].id == id_) {
            g_borrows[i] = g_borrows.back();
            g_borrows.pop_back();
            break;
        }
    }
    id_ = 0;
}

namespace detail {

bool check_array(PyObject* obj, int type_num, int ndim) {
    bool ok = false;
    if (PyArray_Check(obj)) {
        auto* a = reinterpret_cast<PyArrayObject*>(obj);
        PyArray_Descr* d = PyArray_DESCR(a);
        const bool native = d->byteorder != '>';
        ok = PyArray_NDIM(a) == ndim && native &&
             (d->type_num == type_num || PyArray_EquivTypenums(d->type_num, type_num));
    }
    if (!ok) {
        const std::string msg = "'" + type_name(obj) + "' object cannot be cast as 'ndarray'";
        PyErr_SetString(PyExc_TypeError, msg.c_str());
    }
    return ok;
}

BorrowToken register_borrow(PyObject* array, size_t itemsize, bool writable, const char* arg) {
    auto* a = reinterpret_cast<PyArrayObject*>(array);
    if (writable && !PyArray_ISWRITEABLE(a))
        internal_failure(std::string("the array given for '") + arg + "' is read-only and cannot be written");
    const int nd = PyArray_NDIM(a);
    const auto base = reinterpret_cast<uintptr_t>(PyArray_DATA(a));
    intptr_t lo_off = 0, hi_off = 0;
    bool empty = false;
    for (int i = 0; i < nd; ++i) {
        const npy_intp n = PyArray_DIM(a, i);
        if (n == 0) {
            empty = true;
            break;
        }
        const intptr_t span = static_cast<intptr_t>(n - 1) * PyArray_STRIDE(a, i);
        if (span < 0) lo_off += span;
        else hi_off += span;
    }
    if (empty) return BorrowToken();  // no memory is read or written
    const uintptr_t lo = base + lo_off;
    const uintptr_t hi = base + hi_off + itemsize;

    std::lock_guard<SpinLock> lock(g_mutex);
    for (const Borrow& b : g_borrows) {
        const bool overlap = lo < b.hi && b.lo < hi;
        if (overlap && (writable || b.writable)) {
            internal_failure(std::string("the array given for '") + arg +
                             (writable ? "' shares memory with an array that is already borrowed"
                                       : "' shares memory with an array that is borrowed for writing"));
        }
    }
    const uint64_t id = g_next_id++;
    g_borrows.push_back(Borrow{id, lo, hi, writable});
    return BorrowToken(id);
}

void register_late_borrows(LateBorrow* items, size_t n) {
    auto same = [](const LateBorrow& a, const LateBorrow& b) {
        if (a.data != b.data || a.itemsize != b.itemsize || a.nd != b.nd) return false;
        for (int d = 0; d < a.nd; ++d)
            if (a.shape[d] != b.shape[d] || a.strides[d] != b.strides[d]) return false;
        return true;
    };
    std::vector<size_t> leader(n);
    std::vector<char> writable(n, 0);
    for (size_t i = 0; i < n; ++i) {
        leader[i] = i;
        for (size_t j = 0; j < i; ++j)
            if (leader[j] == j && same(items[i], items[j])) {
                leader[i] = j;
                break;
            }
        if (items[i].writable) writable[leader[i]] = 1;
    }
    for (size_t i = 0; i < n; ++i) {
        if (leader[i] != i) continue;
        // A shared borrow is registered through its first written member: its object must be writable.
        size_t rep = i;
        for (size_t t = i; t < n && writable[i]; ++t)
            if (leader[t] == i && items[t].writable) {
                rep = t;
                break;
            }
        *items[i].token = register_borrow(items[rep].obj, items[i].itemsize, writable[i] != 0, items[rep].name);
    }
}

size_t live_borrows() {
    std::lock_guard<SpinLock> lock(g_mutex);
    return g_borrows.size();
}

PyObject* array_adopting(void* owner, void (*destroy)(void*), void* data, int type_num, int nd,
                         const npy_intp* dims) {
    // The capsule owns the C++ buffer and becomes the array's base: the buffer lives as long as the array.
    struct Owner {
        void* p;
        void (*destroy)(void*);
    };
    auto* o = new Owner{owner, destroy};
    PyObject* capsule = PyCapsule_New(o, "tavrel.buffer", [](PyObject* cap) {
        auto* ow = static_cast<Owner*>(PyCapsule_GetPointer(cap, "tavrel.buffer"));
        if (ow) {
            ow->destroy(ow->p);
            delete ow;
        }
    });
    if (capsule == nullptr) {
        destroy(owner);
        delete o;
        return nullptr;
    }
    npy_intp d[8];
    for (int i = 0; i < nd; ++i) d[i] = dims[i];
    PyObject* arr = PyArray_SimpleNewFromData(nd, d, type_num, data);
    if (arr == nullptr) {
        Py_DECREF(capsule);
        return nullptr;
    }
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), capsule) < 0) {  // steals capsule
        Py_DECREF(arr);
        return nullptr;
    }
    return arr;
}

}  // namespace detail

}  // namespace tavrel::py
