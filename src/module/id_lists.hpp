// Python lists of ids and of units, built with few objects.
//
// Creating one int object per id costs more than encoding itself, yet a text
// repeats its ids over and over; so equal ids share one (immutable) int
// object, found in a direct-mapped table of the ints made so far, sized to
// the ids to convert (at most 65536 entries, 1 MB). The units of a text (its
// tokens as str or bytes) share one object per id the same way. The lists are
// new, and hold the same values as lists built element by element.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/fixed_texts.hpp"
#include "common/keyed_hash.hpp"
#include "model/tokenizer_model.hpp"
#include "module/pybind.hpp"

namespace quorvel_module {

class IdObjects {
public:
    // A table for converting about `ids` ids; a few ids are not worth one.
    explicit IdObjects(std::size_t ids)
        : made_(ids < 256 ? 0 : std::bit_ceil(std::clamp<std::size_t>(ids / 8, 256, 65536))) {}

    // A new reference to an int holding `id`. The table keeps borrowed
    // references: every object it hands out goes into a list that outlives it.
    PyObject* get(int32_t id) {
        if (made_.empty()) return new_int(id);
        Made& entry = made_[static_cast<uint32_t>(id) & (made_.size() - 1)];
        if (entry.object != nullptr && entry.id == id) {
            Py_INCREF(entry.object);
            return entry.object;
        }
        PyObject* object = new_int(id);
        entry = Made{object, id};
        return object;
    }

private:
    static PyObject* new_int(int32_t id) {
        PyObject* object = PyLong_FromLong(id);
        if (object == nullptr) throw py::error_already_set();
        return object;
    }

    struct Made {
        PyObject* object = nullptr;  // borrowed: a list holds the reference
        int32_t id = 0;
    };
    std::vector<Made> made_;
};

// Keeps the cyclic garbage collector from running while a result of many
// lists is built. Every list made is a container the collector tracks, so a
// batch of a hundred thousand lists would set off hundreds of collections,
// each walking the objects made so far, for lists of ints that can hold no
// cycle; that costs more than building them. The collector's own state is
// put back afterwards, also when building fails.
class CollectorPaused {
public:
    CollectorPaused() {
#if PY_VERSION_HEX >= 0x030A0000
        was_enabled_ = PyGC_Disable() != 0;
#else
        gc_ = py::module_::import("gc");
        was_enabled_ = gc_.attr("isenabled")().cast<bool>();
        if (was_enabled_) gc_.attr("disable")();
#endif
    }
    ~CollectorPaused() {
        if (!was_enabled_) return;
#if PY_VERSION_HEX >= 0x030A0000
        PyGC_Enable();
#else
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);  // keep a pending error across the call
        if (PyObject* done = PyObject_CallMethod(gc_.ptr(), "enable", nullptr)) Py_DECREF(done);
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
#endif
    }
    CollectorPaused(const CollectorPaused&) = delete;
    CollectorPaused& operator=(const CollectorPaused&) = delete;

private:
    bool was_enabled_ = false;
#if PY_VERSION_HEX < 0x030A0000
    py::object gc_;
#endif
};

// A new list of `size` empty slots; MemoryError when it cannot be made.
inline py::list new_list(std::size_t size) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(size));
    if (list == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

// The Python list of `ids`, its ints taken from `objects`.
inline py::list ids_to_list(std::span<const int32_t> ids, IdObjects& objects) {
    py::list list = new_list(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), objects.get(ids[i]));
    }
    return list;
}

// Where the object made for each id of one result is kept, so that every
// later unit with that id reuses it (borrowed: the list holds the
// references). A table indexed by id when the vocabulary is not much larger
// than the result; otherwise a table of the result's size, hashed with the
// process's key since the text decides which ids occur.
class ObjectPerId {
public:
    ObjectPerId(std::size_t vocabulary_size, std::size_t units) {
        if (vocabulary_size <= 2 * units + 64) {
            direct_.assign(vocabulary_size + 1, nullptr);
        } else {
            const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(2 * units, 2));
            keys_.assign(capacity, kEmpty);
            objects_.assign(capacity, nullptr);
        }
    }

    // The object kept for `id` (-1 included), nullptr until one is kept there.
    PyObject*& operator[](int32_t id) {
        const auto key = static_cast<uint32_t>(id + 1);
        if (!direct_.empty()) return direct_[key];
        const std::size_t mask = keys_.size() - 1;
        for (std::size_t at = hash_.number(key) & mask;; at = (at + 1) & mask) {
            if (keys_[at] == key) return objects_[at];
            if (keys_[at] == kEmpty) {
                keys_[at] = key;
                return objects_[at];
            }
        }
    }

private:
    static constexpr uint32_t kEmpty = 0xffffffffU;  // no id + 1 reaches it
    std::vector<PyObject*> direct_;   // by id + 1
    std::vector<uint32_t> keys_;      // id + 1 per slot, or kEmpty
    std::vector<PyObject*> objects_;  // per slot
    quorvel::KeyedHash hash_;
};

// The Python list of a text's units (encode_as_tokens, encode_as_token_bytes):
// unit i holds the entry of units.ids[i], or "<unk>" where that id is -1, as
// the object make(bytes) returns (a new reference; it throws on failure).
// make runs once per distinct id and every unit of that id shares its object:
// a long text repeats a few thousand tokens over and over, and an object per
// unit would cost some fifty bytes each, far more than the text.
template <typename Make>
py::list unit_objects(const quorvel::TokenizerModel::TokenUnits& units, Make&& make) {
    const std::vector<int32_t>& ids = units.ids;
    const std::vector<std::string>& tokens = units.vocabulary->tokens;
    py::list list = new_list(ids.size());
    ObjectPerId made(tokens.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const int32_t id = ids[i];
        PyObject*& object = made[id];
        if (object == nullptr) {
            object = make(id >= 0 ? std::string_view(tokens[static_cast<std::size_t>(id)]) : quorvel::kUnkToken);
        } else {
            Py_INCREF(object);
        }
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), object);
    }
    return list;
}

}  // namespace quorvel_module
