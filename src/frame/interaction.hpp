// The Interaction of base/interact.hpp for a call from Python: Ctrl+C checks and progress callbacks, each taking
// the interpreter lock for its own duration.
#pragma once

#include <thread>

#include "base/interact.hpp"
#include "frame/convert.hpp"
#include "frame/python.hpp"

namespace tavrel::py {

class PyInteraction final : public Interaction {
public:
    // Made on the calling thread, lock held. callback may be null (or None): no progress reports.
    explicit PyInteraction(PyObject* callback = nullptr);

    bool has_callback() const override { return callback_ != nullptr; }
    Status check_signals() override;
    Status progress(uint64_t done, uint64_t total) override;
    Status progress3(uint64_t done, uint64_t total, double value) override;

private:
    void require_calling_thread() const;
    PyObject* callback_;  // borrowed: the call's argument keeps it alive
    std::thread::id thread_;
};

}  // namespace tavrel::py
