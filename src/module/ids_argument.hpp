// The ids argument of decode_ids and decode_ids_bytes, read without an int
// object per id where the argument allows.
//
// pybind11's conversion to std::vector<int32_t> asks for every element as a
// Python object and converts each through its generic integer conversion:
// most of the cost of decoding a list, and several times that for a numpy
// array or memoryview, whose elements are made one by one. So three kinds of
// argument are read directly:
//   - a list or tuple (exactly those types) whose elements are all ints in
//     the int32 range, read from the list's own slots;
//   - an object with the buffer protocol (numpy array, memoryview,
//     array.array, bytearray) that is also a sequence and is one-dimensional
//     with integer elements of 1, 2, 4 or 8 bytes in this machine's byte
//     order, every value in the int32 range: int32 elements are used where
//     they lie (any stride but the plain one is gathered first), the others
//     converted as they are read.
// Anything else, and any of these with an element that is not such an int
// (a float, an id beyond int32, another element type, more dimensions), goes
// the generic way, so that results and errors are exactly pybind11's: the
// direct reading only takes what the generic conversion would take, and
// gives the same ids.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "module/pybind.hpp"

namespace quorvel_module {

class IdsArgument {
public:
    IdsArgument() = default;
    IdsArgument(IdsArgument&&) = default;
    IdsArgument& operator=(IdsArgument&&) = default;
    IdsArgument(const IdsArgument&) = delete;
    IdsArgument& operator=(const IdsArgument&) = delete;

    // The ids, valid while this argument lives.
    std::span<const int32_t> ids() const { return ids_; }

    // Reads `object` directly when it is one of the kinds above; false, with
    // no Python error set, when it has to go the generic way.
    bool read_directly(PyObject* object) {
        if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
            return read_ints(PySequence_Fast_ITEMS(object), static_cast<std::size_t>(PySequence_Fast_GET_SIZE(object)));
        }
        if (PyObject_CheckBuffer(object) && !PyBytes_Check(object) && PySequence_Check(object)) {
            return read_buffer(object);
        }
        return false;
    }

    // Takes the ids the generic conversion made.
    void take(std::vector<int32_t>&& ids) {
        view_.reset();
        copy_ = std::move(ids);
        ids_ = copy_;
    }

private:
    bool read_ints(PyObject* const* items, std::size_t count) {
        copy_.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (!PyLong_Check(items[i])) return false;
            int overflow = 0;
            const long value = PyLong_AsLongAndOverflow(items[i], &overflow);
            if (overflow != 0 || !std::in_range<int32_t>(value)) return false;
            copy_[i] = static_cast<int32_t>(value);
        }
        ids_ = copy_;
        return true;
    }

    bool read_buffer(PyObject* object) {
        auto* view = new Py_buffer;
        if (PyObject_GetBuffer(object, view, PyBUF_RECORDS_RO) != 0) {
            delete view;
            PyErr_Clear();
            return false;
        }
        view_.reset(view);
        bool is_signed = false;
        if (view->ndim != 1 || !integer_elements(view->format, view->itemsize, is_signed)) {
            view_.reset();
            return false;
        }
        const auto count = static_cast<std::size_t>(view->shape[0]);
        const auto* at = static_cast<const char*>(view->buf);
        const Py_ssize_t stride = view->strides[0];
        const bool in_place = is_signed && view->itemsize == 4 && stride == 4 &&
                              reinterpret_cast<std::uintptr_t>(at) % alignof(int32_t) == 0;
        if (in_place) {
            ids_ = std::span<const int32_t>(reinterpret_cast<const int32_t*>(at), count);
            return true;
        }
        copy_.resize(count);
        bool read = false;
        switch (view->itemsize * (is_signed ? -1 : 1)) {
            case -1: read = convert<int8_t>(at, stride); break;
            case -2: read = convert<int16_t>(at, stride); break;
            case -4: read = convert<int32_t>(at, stride); break;
            case -8: read = convert<int64_t>(at, stride); break;
            case 1: read = convert<uint8_t>(at, stride); break;
            case 2: read = convert<uint16_t>(at, stride); break;
            case 4: read = convert<uint32_t>(at, stride); break;
            case 8: read = convert<uint64_t>(at, stride); break;
        }
        view_.reset();
        if (read) ids_ = copy_;
        return read;
    }

    // Whether a buffer's struct-module `format` is one integer of
    // `item_size` bytes (1, 2, 4 or 8) in this machine's byte order.
    static bool integer_elements(const char* format, Py_ssize_t item_size, bool& is_signed) {
        if (format == nullptr) return false;
        constexpr bool little = std::endian::native == std::endian::little;
        if (*format == '@' || *format == '=' || (*format == '<' && little) || ((*format == '>' || *format == '!') && !little)) {
            ++format;
        }
        if (format[0] == '\0' || format[1] != '\0') return false;
        if (std::strchr("bhilqn", format[0]) != nullptr) {
            is_signed = true;
        } else if (std::strchr("BHILQN", format[0]) != nullptr) {
            is_signed = false;
        } else {
            return false;
        }
        return item_size == 1 || item_size == 2 || item_size == 4 || item_size == 8;
    }

    template <typename Element>
    bool convert(const char* at, Py_ssize_t stride) {
        for (std::size_t i = 0; i < copy_.size(); ++i, at += stride) {
            Element value;
            std::memcpy(&value, at, sizeof value);
            if (!std::in_range<int32_t>(value)) return false;
            copy_[i] = static_cast<int32_t>(value);
        }
        return true;
    }

    struct Release {
        void operator()(Py_buffer* view) const {
            PyBuffer_Release(view);
            delete view;
        }
    };
    std::unique_ptr<Py_buffer, Release> view_;  // the buffer ids_ lies in, when read in place
    std::vector<int32_t> copy_;                 // the ids, when read into a copy
    std::span<const int32_t> ids_;              // where the ids are
};

}  // namespace quorvel_module

namespace pybind11::detail {

// Reads the ids directly where it can, else through pybind11's own
// conversion to std::vector<int32_t>, whose name it keeps for signatures.
template <>
struct type_caster<quorvel_module::IdsArgument> {
    PYBIND11_TYPE_CASTER(quorvel_module::IdsArgument, make_caster<std::vector<int32_t>>::name);

    bool load(handle source, bool convert) {
        if (value.read_directly(source.ptr())) return true;
        make_caster<std::vector<int32_t>> generic;
        if (!generic.load(source, convert)) return false;
        value.take(cast_op<std::vector<int32_t>&&>(std::move(generic)));
        return true;
    }
};

}  // namespace pybind11::detail
