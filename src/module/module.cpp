// The Python module `quorvel`: argument conversion and registration only.
//
// Every method converts its arguments, calls exactly one model operation and
// converts the result; the tokenizer's behaviour lives in the model.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "common/fixed_texts.hpp"
#include "common/keyed_hash.hpp"
#include "model/tokenizer_model.hpp"
#include "module/text_argument.hpp"

// A build for an interpreter before 3.13 references _PyThreadState_UncheckedGet,
// which 3.13 no longer exports. Binding it weakly lets such a build load far
// enough to refuse a newer interpreter with the version-mismatch ImportError,
// instead of failing in the loader with "undefined symbol"; the version check
// runs before anything could call it.
#if PY_VERSION_HEX < 0x030D0000 && defined(__GNUC__)
#pragma weak _PyThreadState_UncheckedGet
#endif

namespace py = pybind11;
using quorvel::TokenizerMode;
using quorvel::TokenizerModel;
using quorvel_module::TextArgument;

namespace {

// An instance made by TokenizerModel.__new__ alone reaches a method as raw,
// never-constructed storage (pybind11 allocates it lazily). Only a constructed
// instance is registered with pybind11, so refuse every other one before any
// model operation can touch it.
TokenizerModel& initialised(TokenizerModel& self) {
    static const auto* type = py::detail::get_type_info(typeid(TokenizerModel));
    if (!py::detail::get_object_handle(&self, type)) {
        throw py::type_error("TokenizerModel.__init__() was not called on this instance");
    }
    return self;
}

// A new list of `size` empty slots, to be filled with PyList_SET_ITEM. When
// the list cannot be made, that is an allocation failure and raises
// MemoryError, as every other one does (pybind11's own list constructor turns
// it into a RuntimeError).
template <typename List>
List new_list(std::size_t size) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(size));
    if (list == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<List>(list);
}

// A new str of the strict UTF-8 `bytes` (UnicodeDecodeError when they are
// not UTF-8, MemoryError when memory runs out).
PyObject* new_str(std::string_view bytes) {
    PyObject* str = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
    if (str == nullptr) throw py::error_already_set();
    return str;
}

// The Python list of a list of byte strings, each decoded as a str.
py::typing::List<py::str> strings_to_list(const std::vector<std::string>& strings) {
    auto list = new_list<py::typing::List<py::str>>(strings.size());
    for (std::size_t i = 0; i < strings.size(); ++i) {
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), new_str(strings[i]));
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

// The Python list of encode_as_tokens: a str per unit, one str for all the
// units of one id, as equal ids share one int. A long text repeats a few
// thousand tokens over and over; one object per unit would cost some fifty
// bytes each, far more than the text.
py::typing::List<py::str> units_to_list(const TokenizerModel::TokenUnits& units) {
    const std::vector<int32_t>& ids = units.ids;
    const std::vector<std::string>& tokens = units.vocabulary->tokens;
    auto list = new_list<py::typing::List<py::str>>(ids.size());
    ObjectPerId made(tokens.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const int32_t id = ids[i];
        PyObject*& object = made[id];
        if (object == nullptr) {
            object = new_str(id >= 0 ? std::string_view(tokens[id]) : quorvel::kUnkToken);
        } else {
            Py_INCREF(object);
        }
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), object);
    }
    return list;
}

// The Python list of a list of ids. Creating one int object per id costs more
// than encoding itself, yet a text repeats its ids over and over; so equal ids
// share one (immutable) int object, found in a direct-mapped table of the ints
// made so far, sized to the list (at most 65536 entries, 1 MB). The list is
// new, and holds the same values as one built element by element. Short
// lists are not worth the table.
py::typing::List<int> ids_to_list(const std::vector<int32_t>& ids) {
    auto list = new_list<py::typing::List<int>>(ids.size());
    struct Made {
        PyObject* object = nullptr;  // borrowed: the list holds the reference
        int32_t id = 0;
    };
    const std::size_t table_size =
        ids.size() < 256 ? 0 : std::bit_ceil(std::clamp<std::size_t>(ids.size() / 8, 256, 65536));
    std::vector<Made> made(table_size);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const int32_t id = ids[i];
        PyObject* object = nullptr;
        Made* entry = made.empty() ? nullptr : &made[static_cast<uint32_t>(id) & (table_size - 1)];
        if (entry != nullptr && entry->object != nullptr && entry->id == id) {
            object = entry->object;
            Py_INCREF(object);
        } else {
            object = PyLong_FromLong(id);
            if (object == nullptr) throw py::error_already_set();
            if (entry != nullptr) *entry = Made{object, id};
        }
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), object);
    }
    return list;
}

// Long operations (training, reading a vocabulary file) poll this between
// chunks and steps: it runs the interpreter's signal handlers, so Ctrl-C, or
// any handler the program installed, can stop them; an exception a handler
// raises ends the operation and the model stays as it was.
void check_python_signals(void*) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}
constexpr quorvel::CancelCheck kPythonSignals(check_python_signals, nullptr);

}  // namespace

PYBIND11_MODULE(quorvel, m) {
    m.doc() = "Quorvel Tokenizer";

    py::enum_<TokenizerMode>(m, "TokenizerMode")
        .value("WORD", TokenizerMode::WORD)
        .value("BPE", TokenizerMode::BPE)
        .export_values();

    py::class_<TokenizerModel> model(m, "TokenizerModel");
    model.def(py::init<>());

    // The model's eleven methods, registered in this order: training, the
    // vocabulary file, encoding, decoding, the queries. Only training names
    // its parameters; the others take theirs by position.

    // training
    model.def(
        "train_from_textfile",
        [](TokenizerModel& self, const std::string& input_file, uint64_t vocab_size,
           const std::vector<std::string>& user_defined_symbols, TokenizerMode mode) {
            initialised(self).train_from_textfile(input_file, vocab_size, user_defined_symbols, mode, kPythonSignals);
        },
        py::arg("input_file"), py::arg("vocab_size") = 10000,
        py::arg("user_defined_symbols") = std::vector<std::string>{},
        py::arg("mode") = TokenizerMode::WORD);

    // vocabulary file
    model.def("save_model",
              [](TokenizerModel& self, const std::string& path) { initialised(self).save_model(path, kPythonSignals); });
    model.def("load_model",
              [](TokenizerModel& self, const std::string& path) { initialised(self).load_model(path, kPythonSignals); });

    // encoding
    model.def("encode_as_ids", [](TokenizerModel& self, TextArgument text) {
        return ids_to_list(initialised(self).encode_as_ids(text.bytes));
    });
    model.def("encode_as_tokens", [](TokenizerModel& self, TextArgument text) {
        return units_to_list(initialised(self).encode_as_token_units(text.bytes));
    });

    // decoding
    model.def("decode_ids", [](TokenizerModel& self, const std::vector<int32_t>& ids) {
        return initialised(self).decode_ids(ids);
    });
    model.def("decode_tokens", [](TokenizerModel& self, const std::vector<std::string>& tokens) {
        return initialised(self).decode_tokens(tokens);
    });

    // vocabulary queries
    model.def("token_to_id",
              [](TokenizerModel& self, std::string_view token) { return initialised(self).token_to_id(token); });
    model.def("id_to_token", [](TokenizerModel& self, int32_t id) { return initialised(self).id_to_token(id); });
    model.def("get_token_size", [](TokenizerModel& self) { return initialised(self).get_token_size(); });
    model.def("get_vocab", [](TokenizerModel& self) { return strings_to_list(initialised(self).get_vocab()); });
}
