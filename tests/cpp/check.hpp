// Checks for the C++ tests of the core, reporting what was found, not just that
// something was wrong.
//
//   CHECK(condition)          fails when the condition is false
//   CHECK_EQ(actual, expected) fails when they differ; prints both values
//   CHECK_THROWS(statement, ExceptionType, message)
//                             fails unless the statement throws ExceptionType
//                             whose what() is exactly `message`
//   CHECK_THAT(condition, what)
//                             fails when the condition is false, named by
//                             `what` (the case, the round) instead of its text
//   check::Context context("round " + std::to_string(round));
//                             while it lives, every failure also names the
//                             case it happened in (contexts nest)
//   check::write_temp_file(name, bytes)
//                             writes a file under $TMPDIR (or /tmp), returns its path
//   return check::exit_code("name_test");   at the end of main: 0 when every
//                             check passed, else 1, with a one-line summary
//
// Each failure prints file:line, the expression and the values. Strings are
// shown quoted with every byte that is not printable ASCII escaped (\n, \x00,
// \xc3), so byte strings of the tokenizer read unambiguously; vectors are shown
// element by element (the first 64), with the first position where two of them
// differ; maps entry by entry. Any other type is shown through its operator<<
// when it has one.
//
// A failing check does not stop the test, so one run shows every failure. A
// program that must stop at the first one (a fuzz target, whose input is kept
// when it aborts) sets check::abort_on_failure() = true.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace check {

inline int& failure_count() {
    static int count = 0;
    return count;
}

inline int& check_count() {
    static int count = 0;
    return count;
}

inline bool& abort_on_failure() {
    static bool abort_now = false;
    return abort_now;
}

// The cases being checked, outermost first (see Context).
inline std::vector<std::string>& contexts() {
    static std::vector<std::string> open;
    return open;
}

// Names the case that the checks made while it lives belong to (a round of
// random inputs, a vocabulary's kind), so that a failure says where it
// happened without every check spelling it out.
class Context {
public:
    explicit Context(std::string what) { contexts().push_back(std::move(what)); }
    ~Context() { contexts().pop_back(); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

// ---- showing values

// A byte string as a quoted C literal: printable ASCII as it is, everything else escaped.
inline std::string show_bytes(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (byte >= 0x20 && byte < 0x7f) {
                    out += c;
                } else {
                    out += "\\x";
                    out += digits[byte >> 4];
                    out += digits[byte & 0xf];
                }
        }
    }
    out += '"';
    return out;
}

template <typename T>
concept Streamable = requires(std::ostream& os, const T& value) { os << value; };

template <typename T>
std::string show(const T& value);

namespace detail {

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct is_map : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};

template <typename T>
struct is_pair : std::false_type {};
template <typename A, typename B>
struct is_pair<std::pair<A, B>> : std::true_type {};

}  // namespace detail

template <typename T>
std::string show(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return show_bytes(std::string_view(value));
    } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
                         std::is_same_v<T, unsigned char>) {
        // A byte: its value, and the character when it is printable.
        const int code = static_cast<unsigned char>(value);
        return std::to_string(code) + " (" + show_bytes(std::string_view(reinterpret_cast<const char*>(&value), 1)) + ")";
    } else if constexpr (std::is_enum_v<T>) {
        return std::to_string(static_cast<long long>(value));
    } else if constexpr (detail::is_vector<T>::value) {
        // Long vectors show their first elements; first_difference shows where two part.
        constexpr std::size_t kShown = 64;
        std::string out = "{";
        for (std::size_t i = 0; i < value.size() && i < kShown; ++i) {
            if (i > 0) out += ", ";
            out += show(value[i]);
        }
        if (value.size() > kShown) out += ", ...";
        return out + "} (" + std::to_string(value.size()) + " elements)";
    } else if constexpr (detail::is_map<T>::value) {
        // Maps show every entry as key: value, in the map's order.
        std::string out = "{";
        for (const auto& [key, mapped] : value) {
            if (out.size() > 1) out += ", ";
            out += show(key) + ": " + show(mapped);
        }
        return out + "} (" + std::to_string(value.size()) + " entries)";
    } else if constexpr (detail::is_pair<T>::value) {
        return "(" + show(value.first) + ", " + show(value.second) + ")";
    } else if constexpr (Streamable<T>) {
        std::ostringstream out;
        out << value;
        return out.str();
    } else {
        return "(a value with no printed form)";
    }
}

// For two vectors of different content: where they first part.
template <typename A, typename B>
std::string first_difference(const A& actual, const B& expected) {
    if constexpr (detail::is_vector<A>::value && detail::is_vector<B>::value) {
        std::size_t i = 0;
        while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
        std::string out = "  first difference at [" + std::to_string(i) + "]: ";
        out += i < actual.size() ? show(actual[i]) : "(end)";
        out += " vs ";
        out += i < expected.size() ? show(expected[i]) : "(end)";
        return out + "\n";
    } else {
        return "";
    }
}

// ---- recording results

inline void record_failure(const char* file, int line, const std::string& message) {
    ++failure_count();
    std::fprintf(stderr, "%s:%d: FAILED: %s\n", file, line, message.c_str());
    for (const std::string& what : contexts()) std::fprintf(stderr, "  in: %s\n", what.c_str());
    std::fflush(stderr);
    if (abort_on_failure()) std::abort();
}

inline bool check_true(bool condition, const char* expression, const char* file, int line) {
    ++check_count();
    if (!condition) record_failure(file, line, std::string("CHECK(") + expression + ")");
    return condition;
}

template <typename A, typename B>
bool check_equal(const A& actual, const B& expected, const char* actual_text, const char* expected_text,
                 const char* file, int line) {
    ++check_count();
    if (actual == expected) return true;
    std::string message = std::string("CHECK_EQ(") + actual_text + ", " + expected_text + ")\n";
    message += "  actual:   " + show(actual) + "\n";
    message += "  expected: " + show(expected) + "\n";
    message += first_difference(actual, expected);
    message.pop_back();  // the final line feed: record_failure adds its own
    record_failure(file, line, message);
    return false;
}

// A check named by the test's own description of the case.
inline bool check_that(bool condition, const std::string& what, const char* file, int line) {
    ++check_count();
    if (!condition) record_failure(file, line, what);
    return condition;
}

// Writes `bytes` to the file `name` in the temporary directory; its path. Test
// programs may run at once, so each names its files after itself.
inline std::string write_temp_file(const std::string& name, const std::string& bytes) {
    const char* directory = std::getenv("TMPDIR");
    const std::string path = std::string(directory ? directory : "/tmp") + "/quorvel_" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Runs `statement` and checks that it throws `Exception` with exactly `message`.
template <typename Exception, typename Statement>
bool check_throws(Statement&& statement, std::string_view message, const char* statement_text,
                  const char* exception_text, const char* file, int line) {
    ++check_count();
    std::string what;
    try {
        statement();
    } catch (const Exception& error) {
        if (error.what() == message) return true;
        what = std::string("threw ") + exception_text + " with " + show_bytes(error.what()) + ", expected " +
               show_bytes(message);
    } catch (const std::exception& error) {
        what = std::string("threw another exception, with ") + show_bytes(error.what());
    } catch (...) {
        what = "threw something that is not a std::exception";
    }
    if (what.empty()) what = "threw nothing";
    record_failure(file, line, std::string("CHECK_THROWS(") + statement_text + ", " + exception_text + "): " + what);
    return false;
}

// The exit status of a test program: 0 when every check passed.
inline int exit_code(const char* test_name) {
    if (failure_count() == 0) {
        std::printf("%s: all %d checks passed\n", test_name, check_count());
        return 0;
    }
    std::fprintf(stderr, "%s: %d of %d checks failed\n", test_name, failure_count(), check_count());
    return 1;
}

}  // namespace check

#define CHECK(condition) ::check::check_true(static_cast<bool>(condition), #condition, __FILE__, __LINE__)
#define CHECK_THAT(condition, what) ::check::check_that(static_cast<bool>(condition), (what), __FILE__, __LINE__)
#define CHECK_EQ(actual, expected) \
    ::check::check_equal((actual), (expected), #actual, #expected, __FILE__, __LINE__)
#define CHECK_THROWS(statement, Exception, message)                                                   \
    ::check::check_throws<Exception>([&] { (void)(statement); }, (message), #statement, #Exception, \
                                     __FILE__, __LINE__)
