// ArrowTexts: the texts of an Arrow string or binary column, read where the
// column's library keeps them.
//
// A column arrives through the Arrow PyCapsule interface: an object whose
// __arrow_c_array__() gives a pair of capsules (the type, "arrow_schema", and
// the data, "arrow_array": a pyarrow Array), or whose __arrow_c_stream__()
// gives one capsule ("arrow_array_stream") of a sequence of arrays (a pyarrow
// ChunkedArray, a polars Series). Each row's bytes are read in place, from
// the array's buffers, on the worker threads, and no Python object is made
// per row. The capsules, or the arrays taken from a stream, are held for as
// long as the texts are, so the memory stays valid without the interpreter
// lock; they are released when the texts go, with the lock held.
//
// Types: string ("u"), large string ("U") and string view ("vu"), whose rows
// are taken as their UTF-8 bytes, and the binary forms ("z", "Z", "vz"),
// taken byte for byte. Any other type, a dictionary-encoded one included, is
// refused with TypeError naming its format. A null row is an empty text, so
// row i of the result is row i of the column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "module/arrow_c_data.hpp"
#include "module/pybind.hpp"

namespace quorvel_module {

class ArrowTexts {
public:
    // Whether `object` offers a column through the Arrow PyCapsule interface.
    static bool offered_by(py::handle object);

    // Takes the column `object` offers; `method` names the caller in errors.
    ArrowTexts(py::handle object, const char* method);

    std::size_t size() const { return hints_.size(); }
    // Per row: its bytes (0 for a null row).
    const std::vector<std::size_t>& size_hints() const { return hints_; }
    // The bytes of row i; runs without the interpreter lock.
    std::string_view bytes(std::size_t i) const;

private:
    // How a type lays out its rows.
    enum class Layout {
        kOffsets32,  // "u", "z": int32 offsets into one data buffer
        kOffsets64,  // "U", "Z": int64 offsets
        kViews,      // "vu", "vz": 16-byte views, short rows inline, long ones in data buffers
    };

    // Where the rows of one array lie.
    struct Chunk {
        std::size_t first_row = 0;           // its first row's index in the whole column
        int64_t offset = 0;                  // its first row's index in its buffers
        const uint8_t* validity = nullptr;   // one bit per row, 1 if valid; null: all valid
        const void* offsets_or_views = nullptr;
        const char* data = nullptr;          // offset layouts: the rows' bytes back to back
        const char* const* variadic = nullptr;  // views: the data buffers long rows point into
    };

    void take_array(py::handle object, const char* method);
    void take_stream(py::handle object, const char* method);
    void take_layout(const ArrowSchema& schema, const char* method);
    // Checks `array`, adds its rows' size hints and, unless empty, a chunk.
    void add_chunk(const ArrowArray& array, const char* method);

    template <typename Offset>
    void add_offset_rows(const Chunk& chunk, int64_t length, const char* method);
    void add_view_rows(const Chunk& chunk, const ArrowArray& array, const char* method);
    bool valid(const Chunk& chunk, int64_t row) const;

    Layout layout_ = Layout::kOffsets32;
    py::object schema_capsule_;                  // __arrow_c_array__'s capsules, held for
    py::object array_capsule_;                   // their memory; released by their destructors
    std::vector<Owned<ArrowArray>> stream_arrays_;  // the arrays a stream gave
    std::vector<Chunk> chunks_;                  // the non-empty arrays, in row order
    std::vector<std::size_t> chunk_starts_;      // chunks_[k].first_row, for the search by row
    std::vector<std::size_t> hints_;             // per row, see size_hints()
};

}  // namespace quorvel_module
