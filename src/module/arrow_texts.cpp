// ArrowTexts: taking a column through the Arrow PyCapsule interface, checking
// what the batch will read of it, and reading a row's bytes.
#include "module/arrow_texts.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace quorvel_module {

namespace {

// A view of the string-view layouts: 16 bytes, the row's size first; up to
// 12 bytes are inline after it, a longer row is found by (data buffer, offset).
constexpr std::size_t kViewBytes = 16;
constexpr int32_t kMostInlineBytes = 12;

int32_t view_field(const uint8_t* view, std::size_t at) {
    int32_t value;
    std::memcpy(&value, view + at, sizeof value);  // views need not be aligned for int32
    return value;
}

[[noreturn]] void malformed(const char* method, const std::string& what) {
    throw py::value_error(std::string(method) + "(): the Arrow array is malformed: " + what);
}

// The structure a capsule of the interface holds, refused when it is no such
// capsule or was released already.
template <typename Structure>
Structure& capsule_contents(py::handle capsule, const char* name, const char* method) {
    if (!PyCapsule_IsValid(capsule.ptr(), name)) {
        throw py::type_error(std::string(method) + "(): the Arrow PyCapsule interface gave " +
                             Py_TYPE(capsule.ptr())->tp_name + ", not a capsule named \"" + name + "\"");
    }
    auto* structure = static_cast<Structure*>(PyCapsule_GetPointer(capsule.ptr(), name));
    if (structure->release == nullptr) {
        throw py::value_error(std::string(method) + "(): the Arrow data was released already");
    }
    return *structure;
}

// A failed stream callback becomes RuntimeError with the producer's message.
void check_stream(ArrowArrayStream& stream, int code, const char* method) {
    if (code == 0) return;
    const char* message = stream.get_last_error != nullptr ? stream.get_last_error(&stream) : nullptr;
    throw std::runtime_error(std::string(method) + "(): reading the Arrow stream failed: " +
                             (message != nullptr ? message : std::strerror(code)));
}

}  // namespace

bool ArrowTexts::offered_by(py::handle object) {
    return py::hasattr(object, "__arrow_c_array__") || py::hasattr(object, "__arrow_c_stream__");
}

ArrowTexts::ArrowTexts(py::handle object, const char* method) {
    // An array is one piece of memory to hold; a stream is read to its end first.
    if (py::hasattr(object, "__arrow_c_array__")) {
        take_array(object, method);
    } else {
        take_stream(object, method);
    }
    chunk_starts_.reserve(chunks_.size());
    for (const Chunk& chunk : chunks_) chunk_starts_.push_back(chunk.first_row);
}

void ArrowTexts::take_array(py::handle object, const char* method) {
    const py::object result = object.attr("__arrow_c_array__")();
    if (!py::isinstance<py::tuple>(result) || py::len(result) != 2) {
        throw py::type_error(std::string(method) + "(): __arrow_c_array__() gave no (schema, array) pair");
    }
    const auto pair = py::reinterpret_borrow<py::tuple>(result);
    schema_capsule_ = pair[0];
    array_capsule_ = pair[1];
    take_layout(capsule_contents<ArrowSchema>(schema_capsule_, "arrow_schema", method), method);
    add_chunk(capsule_contents<ArrowArray>(array_capsule_, "arrow_array", method), method);
}

void ArrowTexts::take_stream(py::handle object, const char* method) {
    // The capsule releases the stream when it goes, at the end of this call
    // or on an error; the arrays taken from it stay valid without it.
    const py::object capsule = object.attr("__arrow_c_stream__")();
    auto& stream = capsule_contents<ArrowArrayStream>(capsule, "arrow_array_stream", method);
    Owned<ArrowSchema> schema;
    check_stream(stream, stream.get_schema(&stream, schema.get()), method);
    take_layout(*schema, method);
    for (;;) {
        Owned<ArrowArray> array;
        check_stream(stream, stream.get_next(&stream, array.get()), method);
        if (!array.filled()) break;  // the end of the stream
        add_chunk(*array, method);
        stream_arrays_.push_back(std::move(array));
    }
}

void ArrowTexts::take_layout(const ArrowSchema& schema, const char* method) {
    const std::string_view format = schema.format != nullptr ? schema.format : "";
    if (schema.dictionary == nullptr) {
        if (format == "u" || format == "z") {
            layout_ = Layout::kOffsets32;
            return;
        }
        if (format == "U" || format == "Z") {
            layout_ = Layout::kOffsets64;
            return;
        }
        if (format == "vu" || format == "vz") {
            layout_ = Layout::kViews;
            return;
        }
    }
    throw py::type_error(std::string(method) + "(): cannot read texts from an Arrow column of format \"" +
                         std::string(format) + "\"" + (schema.dictionary != nullptr ? " (dictionary-encoded)" : "") +
                         "; texts are string (\"u\", \"U\", \"vu\") or binary (\"z\", \"Z\", \"vz\")");
}

void ArrowTexts::add_chunk(const ArrowArray& array, const char* method) {
    if (array.length < 0 || array.offset < 0) malformed(method, "negative length or offset");
    if (array.length == 0) return;
    const bool views = layout_ == Layout::kViews;
    // Offset layouts: validity, offsets, data. Views: validity, views, the
    // data buffers, and last the data buffers' sizes.
    if (views ? array.n_buffers < 3 : array.n_buffers != 3) {
        malformed(method, std::to_string(array.n_buffers) + " buffers");
    }
    if (array.buffers == nullptr || array.buffers[1] == nullptr) malformed(method, "no offsets or views");
    Chunk chunk;
    chunk.first_row = hints_.size();
    chunk.offset = array.offset;
    chunk.validity = array.null_count == 0 ? nullptr : static_cast<const uint8_t*>(array.buffers[0]);
    chunk.offsets_or_views = array.buffers[1];
    hints_.reserve(hints_.size() + static_cast<std::size_t>(array.length));
    switch (layout_) {
        case Layout::kOffsets32:
            chunk.data = static_cast<const char*>(array.buffers[2]);
            add_offset_rows<int32_t>(chunk, array.length, method);
            break;
        case Layout::kOffsets64:
            chunk.data = static_cast<const char*>(array.buffers[2]);
            add_offset_rows<int64_t>(chunk, array.length, method);
            break;
        case Layout::kViews:
            chunk.variadic = reinterpret_cast<const char* const*>(array.buffers + 2);
            add_view_rows(chunk, array, method);
            break;
    }
    chunks_.push_back(chunk);
}

// The offsets must not decrease (every row's offsets, nulls included, lie in
// the data buffer); a valid row's hint is its length.
template <typename Offset>
void ArrowTexts::add_offset_rows(const Chunk& chunk, int64_t length, const char* method) {
    const Offset* offsets = static_cast<const Offset*>(chunk.offsets_or_views) + chunk.offset;
    if (offsets[0] < 0) malformed(method, "a negative offset");
    for (int64_t row = 0; row < length; ++row) {
        if (offsets[row + 1] < offsets[row]) malformed(method, "offsets decrease at row " + std::to_string(row));
        hints_.push_back(valid(chunk, row) ? static_cast<std::size_t>(offsets[row + 1] - offsets[row]) : 0);
    }
    if (chunk.data == nullptr && offsets[length] != offsets[0]) malformed(method, "rows of bytes but no data");
}

// A valid row's view must lie inside its data buffer (whose size the array
// gives); a null row's view is never read.
void ArrowTexts::add_view_rows(const Chunk& chunk, const ArrowArray& array, const char* method) {
    const int64_t buffer_count = array.n_buffers - 3;
    const auto* buffer_sizes = static_cast<const int64_t*>(array.buffers[array.n_buffers - 1]);
    if (buffer_count > 0 && buffer_sizes == nullptr) malformed(method, "no sizes of the data buffers");
    const auto* views = static_cast<const uint8_t*>(chunk.offsets_or_views) + kViewBytes * chunk.offset;
    for (int64_t row = 0; row < array.length; ++row) {
        if (!valid(chunk, row)) {
            hints_.push_back(0);
            continue;
        }
        const uint8_t* view = views + kViewBytes * row;
        const int32_t size = view_field(view, 0);
        if (size < 0) malformed(method, "a negative size at row " + std::to_string(row));
        if (size > kMostInlineBytes) {
            const int32_t buffer = view_field(view, 8);
            const int32_t offset = view_field(view, 12);
            if (buffer < 0 || buffer >= buffer_count || chunk.variadic[buffer] == nullptr || offset < 0 ||
                int64_t{offset} + size > buffer_sizes[buffer]) {
                malformed(method, "row " + std::to_string(row) + " lies outside its data buffer");
            }
        }
        hints_.push_back(static_cast<std::size_t>(size));
    }
}

bool ArrowTexts::valid(const Chunk& chunk, int64_t row) const {
    if (chunk.validity == nullptr) return true;
    const int64_t bit = chunk.offset + row;
    return ((chunk.validity[bit >> 3] >> (bit & 7)) & 1) != 0;
}

std::string_view ArrowTexts::bytes(std::size_t i) const {
    const Chunk& chunk =
        chunks_.size() == 1
            ? chunks_.front()
            : chunks_[static_cast<std::size_t>(std::upper_bound(chunk_starts_.begin(), chunk_starts_.end(), i) -
                                               chunk_starts_.begin()) - 1];
    const auto row = static_cast<int64_t>(i - chunk.first_row);
    if (!valid(chunk, row)) return {};
    const int64_t at = chunk.offset + row;
    switch (layout_) {
        case Layout::kOffsets32: {
            const int32_t* offsets = static_cast<const int32_t*>(chunk.offsets_or_views) + at;
            return {chunk.data + offsets[0], static_cast<std::size_t>(offsets[1] - offsets[0])};
        }
        case Layout::kOffsets64: {
            const int64_t* offsets = static_cast<const int64_t*>(chunk.offsets_or_views) + at;
            return {chunk.data + offsets[0], static_cast<std::size_t>(offsets[1] - offsets[0])};
        }
        case Layout::kViews:
        default: {
            const uint8_t* view = static_cast<const uint8_t*>(chunk.offsets_or_views) + kViewBytes * at;
            const auto size = static_cast<std::size_t>(view_field(view, 0));
            if (size <= static_cast<std::size_t>(kMostInlineBytes)) {
                return {reinterpret_cast<const char*>(view) + 4, size};
            }
            return {chunk.variadic[view_field(view, 8)] + view_field(view, 12), size};
        }
    }
}

}  // namespace quorvel_module
