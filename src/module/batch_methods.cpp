// encode_batch, encode_to_array and encode_batch_to_arrays.
//
// Each call takes its texts and the model's vocabulary while it holds the
// interpreter lock, then releases the lock for the encoding itself: the model
// is never locked while the call waits for the interpreter (it works on the
// vocabulary it took, which a training or load elsewhere replaces but never
// changes), and other Python threads run meanwhile. The results are built
// once the lock is back.
#include "module/batch_methods.hpp"

#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/batch_encoding.hpp"
#include "module/arrow_texts.hpp"
#include "module/id_lists.hpp"
#include "module/initialised.hpp"
#include "module/owned_array.hpp"
#include "module/signal_check.hpp"
#include "module/text_argument.hpp"

namespace quorvel_module {

namespace {

using quorvel::EncodedBatch;
using quorvel::TokenizerModel;

// A text of a batch, as taken while the interpreter lock is held: bytes to
// read as they are, or the code units of a str to convert to UTF-8 later, on
// a worker thread. The batch keeps a reference to every text object, so the
// memory stays valid without the lock; bytearrays, which another thread could
// resize meanwhile, are copied.
struct TextRef {
    const void* data = nullptr;
    std::size_t length = 0;  // bytes, or code units of a str
    int unit_size = 0;       // 0: bytes; 1, 2 or 4: a non-ASCII str's code units
};

// A lone surrogate in text `index`: it has no UTF-8 form.
struct NoUtf8Form {
    std::size_t index;
};

class BatchTexts {
public:
    // Takes the texts of an Arrow column, or of any iterable (str, bytes or
    // bytearray each).
    BatchTexts(py::handle iterable, const char* method) {
        if (PyUnicode_Check(iterable.ptr()) || PyBytes_Check(iterable.ptr()) || PyByteArray_Check(iterable.ptr())) {
            throw py::type_error(std::string(method) + "(): texts must be an iterable of texts, not one " +
                                 Py_TYPE(iterable.ptr())->tp_name);
        }
        if (ArrowTexts::offered_by(iterable)) {
            arrow_.emplace(iterable, method);
            return;
        }
        owners_ = py::reinterpret_steal<py::tuple>(PySequence_Tuple(iterable.ptr()));
        if (!owners_) throw py::error_already_set();
        refs_.reserve(owners_.size());
        hints_.reserve(owners_.size());
        for (std::size_t i = 0; i < owners_.size(); ++i) add(owners_[i], method, i);
    }

    std::size_t size() const { return arrow_ ? arrow_->size() : refs_.size(); }
    const std::vector<std::size_t>& size_hints() const { return arrow_ ? arrow_->size_hints() : hints_; }

    // The UTF-8 bytes of text i; runs without the interpreter lock.
    std::string_view bytes(std::size_t i, std::string& scratch) const {
        if (arrow_) return arrow_->bytes(i);
        const TextRef& text = refs_[i];
        switch (text.unit_size) {
            case 0:
                return {static_cast<const char*>(text.data), text.length};
            case 1:
                return convert(static_cast<const Py_UCS1*>(text.data), text.length, i, scratch);
            case 2:
                return convert(static_cast<const Py_UCS2*>(text.data), text.length, i, scratch);
            default:
                return convert(static_cast<const Py_UCS4*>(text.data), text.length, i, scratch);
        }
    }

private:
    void add(py::handle text, const char* method, std::size_t index) {
        PyObject* object = text.ptr();
        if (PyUnicode_Check(object)) {
            if (!str_is_compact(object)) {
                // An old-style str: CPython's own conversion, now, with the lock.
                Py_ssize_t length = 0;
                const char* utf8 = PyUnicode_AsUTF8AndSize(object, &length);
                if (utf8 == nullptr) throw py::error_already_set();
                push({utf8, static_cast<std::size_t>(length), 0}, static_cast<std::size_t>(length));
            } else {
                const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(object));
                const int kind = PyUnicode_IS_ASCII(object) ? 0 : static_cast<int>(PyUnicode_KIND(object));
                push({PyUnicode_DATA(object), length, kind}, length * (kind == 0 ? 1 : kind + 1));
            }
        } else if (PyBytes_Check(object)) {
            const auto length = static_cast<std::size_t>(PyBytes_GET_SIZE(object));
            push({PyBytes_AS_STRING(object), length, 0}, length);
        } else if (PyByteArray_Check(object)) {
            copies_.emplace_back(PyByteArray_AS_STRING(object), static_cast<std::size_t>(PyByteArray_GET_SIZE(object)));
            push({copies_.back().data(), copies_.back().size(), 0}, copies_.back().size());
        } else {
            throw py::type_error(std::string(method) + "(): text " + std::to_string(index) +
                                 " must be str, bytes or bytearray, not " + Py_TYPE(object)->tp_name);
        }
    }

    void push(const TextRef& ref, std::size_t hint) {
        refs_.push_back(ref);
        hints_.push_back(hint);
    }

    template <typename Unit>
    static std::string_view convert(const Unit* units, std::size_t length, std::size_t index, std::string& scratch) {
        const std::size_t most = kMostUtf8Bytes<Unit> * length;
        if (scratch.size() < most) scratch.resize(most);
        const std::ptrdiff_t written = encode_utf8(units, length, scratch.data());
        if (written < 0) throw NoUtf8Form{index};
        return {scratch.data(), static_cast<std::size_t>(written)};
    }

    py::tuple owners_;                 // a reference to every text, for as long as the batch lives
    std::vector<TextRef> refs_;        // per text: where its bytes or code units are
    std::vector<std::size_t> hints_;   // per text: about how many UTF-8 bytes it has
    std::deque<std::string> copies_;   // the bytearrays' bytes
    std::optional<ArrowTexts> arrow_;  // or the texts of an Arrow column, read in place
};

// Runs `encode` (which makes an EncodedBatch) with the interpreter lock
// released; a lone surrogate found on the way becomes the TypeError the
// eleven methods raise for it.
template <typename Encode>
EncodedBatch without_interpreter_lock(const char* method, Encode&& encode) {
    SignalCheck signals;
    try {
        py::gil_scoped_release released;
        return encode(signals.check());
    } catch (const NoUtf8Form& error) {
        throw py::type_error(std::string(method) + "(): text " + std::to_string(error.index) +
                             " is a str with a lone surrogate, which has no UTF-8 form");
    }
}

py::object ids_array(EncodedBatch& batch) { return owned_array(batch.take_ids(), "i"); }

py::object offsets_array(EncodedBatch& batch) { return owned_array(batch.take_offsets(), "q"); }

unsigned thread_count(int num_threads, const char* method) {
    if (num_threads < 0) throw py::value_error(std::string(method) + "(): num_threads must be 0 or more");
    return static_cast<unsigned>(num_threads);
}

// `join`: the result becomes one array, its pieces joined with the
// interpreter lock still released.
EncodedBatch encode_texts(TokenizerModel& model, py::handle texts, int num_threads, const char* method, bool join,
                          std::optional<int32_t> line_feed_id = std::nullopt) {
    const unsigned threads = thread_count(num_threads, method);
    const BatchTexts batch(texts, method);
    const auto vocabulary = initialised(model).vocabulary();
    // No texts, no work: the empty result (no ids, the one offset 0) without
    // releasing the interpreter lock or starting the workers.
    if (batch.size() == 0) return EncodedBatch{};
    return without_interpreter_lock(method, [&](const quorvel::CancelCheck& cancel) {
        EncodedBatch encoded = quorvel::encode_batch(
            *vocabulary, batch.size(),
            [&](std::size_t i, std::string& scratch) { return batch.bytes(i, scratch); }, batch.size_hints(),
            threads, cancel, line_feed_id);
        if (join) encoded.join_pieces();
        return encoded;
    });
}

}  // namespace

void register_batch_methods(py::class_<TokenizerModel>& model) {
    model.def(
        "encode_batch",
        [](TokenizerModel& self, py::handle texts, int num_threads) {
            const EncodedBatch batch = encode_texts(self, texts, num_threads, "encode_batch", false);
            const CollectorPaused collector;
            IdObjects objects(batch.total_ids());
            py::list lists = new_list(batch.text_count());
            std::size_t i = 0;
            batch.for_each_text([&](std::span<const int32_t> ids) {
                PyList_SET_ITEM(lists.ptr(), static_cast<Py_ssize_t>(i++), ids_to_list(ids, objects).release().ptr());
            });
            return lists;
        },
        py::arg("texts"), py::kw_only(), py::arg("num_threads") = 0,
        "Encodes every text of `texts` as encode_as_ids would, and returns a list of their id lists.\n"
        "`texts` is an iterable of str, bytes or bytearray, or an Arrow string or binary column (an object\n"
        "with __arrow_c_array__ or __arrow_c_stream__: a pyarrow Array or ChunkedArray, a polars Series),\n"
        "whose rows are read where they lie; a null row gives an empty list. The work runs on\n"
        "`num_threads` threads (0: one per core; small batches on the calling thread) without holding the\n"
        "interpreter lock. Raises TypeError for a text of another type, an Arrow column of another type or\n"
        "a str with a lone surrogate; the whole batch is then refused.");

    model.def(
        "encode_to_array",
        [](TokenizerModel& self, py::handle text, int num_threads) {
            const unsigned threads = thread_count(num_threads, "encode_to_array");
            const BatchTexts one(py::make_tuple(text), "encode_to_array");
            const auto vocabulary = initialised(self).vocabulary();
            EncodedBatch batch =
                without_interpreter_lock("encode_to_array", [&](const quorvel::CancelCheck& cancel) {
                    std::string scratch;
                    return quorvel::encode_long_text(*vocabulary, one.bytes(0, scratch), threads, cancel);
                });
            return ids_array(batch);
        },
        py::arg("text"), py::kw_only(), py::arg("num_threads") = 0,
        "Encodes `text` (str, bytes or bytearray) as encode_as_ids would, and returns the ids as a\n"
        "memoryview of 32-bit signed ints (format 'i') over a new buffer: numpy.asarray() of it shares the\n"
        "memory. A long text is cut where no vocabulary entry can span the cut and encoded on\n"
        "`num_threads` threads (0: one per core) without holding the interpreter lock.");

    model.def(
        "encode_batch_to_arrays",
        [](TokenizerModel& self, py::handle texts, int num_threads, std::optional<int32_t> line_feed_id) {
            EncodedBatch batch = encode_texts(self, texts, num_threads, "encode_batch_to_arrays", true, line_feed_id);
            py::object ids = ids_array(batch);
            return py::make_tuple(ids, offsets_array(batch));
        },
        py::arg("texts"), py::kw_only(), py::arg("num_threads") = 0, py::arg("line_feed_id") = py::none(),
        "Encodes every text of `texts` as encode_batch does and returns (ids, offsets): the ids of all\n"
        "texts back to back as a memoryview of 32-bit signed ints (format 'i'), and len(texts) + 1 offsets\n"
        "as a memoryview of 64-bit signed ints (format 'q'), text i's ids being ids[offsets[i]:offsets[i+1]]\n"
        "(the layout of an Arrow list array). `texts` is what encode_batch takes, an Arrow column included.\n"
        "pyarrow.LargeListArray.from_arrays(numpy.asarray(offsets), numpy.asarray(ids)) makes the Arrow\n"
        "list array of the result without copying it. With `line_feed_id` (an int), each text is cut at its\n"
        "line feeds (0x0A): its ids are its lines' ids, each line encoded as encode_as_ids encodes it, with\n"
        "line_feed_id between consecutive lines, one for each line feed.");
}

}  // namespace quorvel_module
