// TextArgument: a text to encode, as the UTF-8 bytes the model works on.
//
// `bytes` and `bytearray` are taken as they are. An ASCII `str` is already
// UTF-8 in memory and is read in place. Any other `str` is encoded here into a
// buffer that lives as long as the call: CPython's own conversion (what a
// plain std::string_view argument would use) costs more than the whole
// encoding of a long text, and it keeps a second copy of the text inside the
// str object for the str's lifetime. This encoder copies runs of ASCII eight
// code units at a time and works out only the other characters one by one.
// A str holding a lone surrogate has no UTF-8 form and is refused (TypeError),
// as everywhere else in the module.
#pragma once

#include "module/pybind.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace quorvel_module {

struct TextArgument {
    std::string_view bytes;
};

// Whether a str is in compact form, its code units in one array (every str
// from 3.12). A str made through the old wide-character API (before 3.12) may
// not be yet. It is not readied here: PyUnicode_READY would tie a build before
// 3.12 to a function 3.12 no longer exports, and importing that build into a
// newer interpreter could then no longer report the version mismatch.
inline bool str_is_compact(PyObject* object) {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_IS_READY(object);
#else
    (void)object;
    return true;
#endif
}

// The most UTF-8 bytes one code unit of this size takes: 2, 3 or 4.
template <typename Unit>
inline constexpr std::size_t kMostUtf8Bytes = sizeof(Unit) == 4 ? 4 : sizeof(Unit) + 1;

// Writes the UTF-8 form of the `length` code units at `units` to `out`, which
// has room for 4 bytes per unit (fewer for narrow units: 2 for 1-byte units,
// 3 for 2-byte ones). Returns the number of bytes written, or -1 if a code
// unit is a surrogate (which a str holds only unpaired).
template <typename Unit>
std::ptrdiff_t encode_utf8(const Unit* units, std::size_t length, char* out) {
    constexpr std::size_t kBlock = 8;
    char* const start = out;
    std::size_t i = 0;
    while (i < length) {
        std::size_t block_end = length;
        if (length - i >= kBlock) {
            Unit any = 0;
            for (std::size_t k = 0; k < kBlock; ++k) any |= units[i + k];
            if (any < 0x80) {
                for (std::size_t k = 0; k < kBlock; ++k) out[k] = static_cast<char>(units[i + k]);
                out += kBlock;
                i += kBlock;
                continue;
            }
            block_end = i + kBlock;
        }
        for (; i < block_end; ++i) {
            const uint32_t c = units[i];
            if (c < 0x80) {
                *out++ = static_cast<char>(c);
            } else if (c < 0x800) {
                *out++ = static_cast<char>(0xC0 | (c >> 6));
                *out++ = static_cast<char>(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                if (c >= 0xD800 && c <= 0xDFFF) return -1;
                *out++ = static_cast<char>(0xE0 | (c >> 12));
                *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (c & 0x3F));
            } else {
                *out++ = static_cast<char>(0xF0 | (c >> 18));
                *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (c & 0x3F));
            }
        }
    }
    return out - start;
}

}  // namespace quorvel_module

namespace pybind11::detail {

template <>
struct type_caster<quorvel_module::TextArgument> {
    PYBIND11_TYPE_CASTER(quorvel_module::TextArgument, const_name("str"));

    bool load(handle source, bool convert) {
        PyObject* object = source.ptr();
        if (!PyUnicode_Check(object) || !quorvel_module::str_is_compact(object)) {
            // bytes and bytearray are read in place; a str not in compact form
            // gets CPython's own conversion. Both as pybind11 does for any text.
            make_caster<std::string_view> as_text;
            if (!as_text.load(source, convert)) return false;
            value.bytes = cast_op<std::string_view>(as_text);
            return true;
        }
        const void* data = PyUnicode_DATA(object);
        const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(object));
        if (PyUnicode_IS_ASCII(object)) {
            value.bytes = {static_cast<const char*>(data), length};
            return true;
        }
        switch (PyUnicode_KIND(object)) {
            case PyUnicode_1BYTE_KIND:
                return convert_units(static_cast<const Py_UCS1*>(data), length);
            case PyUnicode_2BYTE_KIND:
                return convert_units(static_cast<const Py_UCS2*>(data), length);
            default:
                return convert_units(static_cast<const Py_UCS4*>(data), length);
        }
    }

private:
    // Encodes `length` code units into storage_, room for the widest UTF-8
    // form a unit of this size can take (2, 3 or 4 bytes).
    template <typename Unit>
    bool convert_units(const Unit* units, std::size_t length) {
        storage_.reset(new char[quorvel_module::kMostUtf8Bytes<Unit> * length]);
        const std::ptrdiff_t written = quorvel_module::encode_utf8(units, length, storage_.get());
        if (written < 0) return false;
        value.bytes = {storage_.get(), static_cast<std::size_t>(written)};
        return true;
    }

    // Left uninitialised on purpose: only the bytes written are ever read, and
    // pages of a large buffer the encoding never reaches are never touched.
    std::unique_ptr<char[]> storage_;
};

}  // namespace pybind11::detail
