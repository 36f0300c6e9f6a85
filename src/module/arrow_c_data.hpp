// The Arrow C Data Interface: the plain C structures through which Arrow
// libraries (pyarrow, polars, DuckDB, ...) hand columns to each other without
// linking to one another. Their layout is a stable, published ABI, so it is
// declared here and no Arrow library is needed to build or import quorvel.
//
// Who frees what: the producer fills a structure and sets its `release`
// callback; whoever holds the structure calls release() exactly once, which
// frees the producer's memory and sets `release` to null. A structure whose
// `release` is null has been released, or moved elsewhere.
#pragma once

#include <cstdint>
#include <cstring>

namespace quorvel_module {

// The type of an array: `format` is a short string ("u": string with 32-bit
// offsets, "U": with 64-bit offsets, "vu": string view, "z"/"Z"/"vz" the
// binary forms, "i": int32, "+s": struct, ...).
struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    ArrowSchema** children;
    ArrowSchema* dictionary;  // the values' type for a dictionary-encoded array, else null
    void (*release)(ArrowSchema*);
    void* private_data;
};

// The data of an array: `length` rows starting at row `offset` of the
// buffers (an array sliced without copying keeps its parent's buffers);
// `buffers` depends on the format, the first being the validity bitmap
// (null when no row is null).
struct ArrowArray {
    int64_t length;
    int64_t null_count;  // -1 when not computed
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    ArrowArray** children;
    ArrowArray* dictionary;
    void (*release)(ArrowArray*);
    void* private_data;
};

// A sequence of arrays of one type: get_schema gives the type, each get_next
// an array, until one whose `release` is null marks the end. The callbacks
// return 0, or an errno value with get_last_error's message.
struct ArrowArrayStream {
    int (*get_schema)(ArrowArrayStream*, ArrowSchema* out);
    int (*get_next)(ArrowArrayStream*, ArrowArray* out);
    const char* (*get_last_error)(ArrowArrayStream*);
    void (*release)(ArrowArrayStream*);
    void* private_data;
};

// A structure of one of the types above that this module received from a
// producer and must release: released once, when the owner goes; moving it
// leaves the source marked as released, as the interface allows.
template <typename Structure>
class Owned {
public:
    Owned() { std::memset(&value_, 0, sizeof value_); }
    Owned(Owned&& other) noexcept {
        std::memcpy(&value_, &other.value_, sizeof value_);
        other.value_.release = nullptr;
    }
    Owned& operator=(Owned&&) = delete;
    Owned(const Owned&) = delete;
    ~Owned() {
        if (value_.release != nullptr) value_.release(&value_);
    }

    Structure* get() { return &value_; }
    const Structure& operator*() const { return value_; }
    const Structure* operator->() const { return &value_; }
    // Whether a producer has filled it (a stream's end leaves it empty).
    bool filled() const { return value_.release != nullptr; }

private:
    Structure value_;
};

}  // namespace quorvel_module
