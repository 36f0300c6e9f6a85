// Arrays handed to Python where they were written: a memoryview over a
// vector the result takes over, instead of a copy of it in a new bytearray.
//
// A long text's ids run to tens of megabytes. Copying them into a bytearray
// costs a second buffer of that size, fresh pages from the kernel for it on
// every call (an allocation that large is mapped anew each time) and the
// copy itself; the vector the ids were written into serves as well. It is
// owned by a small object of a type of this module's own (not one of its
// names), which exports it through the buffer protocol, and the memoryview
// over it is cast to the ids' format, as the bytearray's was: the view
// holds the object, and the vector is freed with it.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "module/pybind.hpp"

namespace quorvel_module {

// A new object owning `storage` (deleted by destroy(storage) with the
// object) whose buffer is the `bytes` bytes at `data`, writable.
py::object new_owner(void* storage, void (*destroy)(void*), void* data, std::size_t bytes);

// A memoryview of the values of `values`, which it takes over, in `format`
// ("i": int32, "q": int64).
template <typename Value>
py::object owned_array(std::vector<Value>&& values, const char* format) {
    auto* storage = new std::vector<Value>(std::move(values));
    py::object owner = new_owner(
        storage, [](void* vector) { delete static_cast<std::vector<Value>*>(vector); }, storage->data(),
        storage->size() * sizeof(Value));
    py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(owner.ptr()));
    if (!view) throw py::error_already_set();
    return view.attr("cast")(format);
}

}  // namespace quorvel_module
