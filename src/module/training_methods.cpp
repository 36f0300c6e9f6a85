// train and train_from_iterator: training beside train_from_textfile, with
// keyword arguments, threads, a progress line on standard error, any
// pretokenize rule, and texts from files or from Python.
//
// Both release the interpreter lock for the work (train_from_iterator takes
// it back on the calling thread only to pull the next texts) and hold no
// model lock meanwhile: the vocabulary is learned apart, and installed at the
// end, so a failure or a Ctrl-C leaves the model as it was.
#include "module/training_methods.hpp"

#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_error.hpp"
#include "common/input_blocks.hpp"
#include "common/progress.hpp"
#include "module/arrow_texts.hpp"
#include "module/initialised.hpp"
#include "module/path_argument.hpp"
#include "module/signal_check.hpp"
#include "training/training.hpp"

namespace quorvel_module {

namespace {

using quorvel::TokenizerMode;
using quorvel::TokenizerModel;
using quorvel::training::TrainingSettings;

// The keywords both methods take, as Python gives them.
struct TrainingArguments {
    uint64_t vocab_size;
    TokenizerMode mode;
    std::vector<std::string> user_defined_symbols;
    std::string pretokenize;
    int num_threads;
    py::object progress;

    TrainingSettings settings(const char* method) const {
        const auto rule = quorvel::training::pretokenize_named(pretokenize);
        if (!rule) {
            throw py::value_error(std::string(method) +
                                  "(): pretokenize must be 'whitespace', 'leading_space' or 'superwords', not " +
                                  py::repr(py::str(pretokenize)).cast<std::string>());
        }
        return TrainingSettings{vocab_size, mode, user_defined_symbols, *rule};
    }

    unsigned threads(const char* method) const {
        if (num_threads < 0) throw py::value_error(std::string(method) + "(): num_threads must be 0 or more");
        return static_cast<unsigned>(num_threads);
    }

    quorvel::ShowProgress show() const {
        if (progress.is_none()) return quorvel::ShowProgress::kOnTerminal;
        return progress.ptr() == Py_True ? quorvel::ShowProgress::kAlways : quorvel::ShowProgress::kNever;
    }
};

// A str where a collection of texts belongs iterates as its characters, and
// bytes as small integers: the one-text mistake is refused before it trains on
// (or is refused for) something else.
void refuse_one_text(py::handle texts, const char* method, const char* parameter, const char* instead,
                     const char* one) {
    if (PyUnicode_Check(texts.ptr()) || PyBytes_Check(texts.ptr()) || PyByteArray_Check(texts.ptr())) {
        throw py::type_error(std::string(method) + "(): " + parameter + " must be " + instead + ", not one " +
                             Py_TYPE(texts.ptr())->tp_name + " (for one " + one + ", pass [" + one + "])");
    }
}

// The user-defined symbols as a list of byte strings (str as UTF-8).
std::vector<std::string> symbols_of(py::handle symbols, const char* method) {
    refuse_one_text(symbols, method, "user_defined_symbols", "a sequence of str or bytes", "symbol");
    try {
        return symbols.cast<std::vector<std::string>>();
    } catch (const py::cast_error&) {
        throw py::type_error(std::string(method) + "(): user_defined_symbols must be a sequence of str or bytes");
    }
}

// progress is None, True or False: anything else is more likely a mistake
// than a wish for a progress line.
void check_progress(py::handle progress, const char* method) {
    if (progress.is_none() || PyBool_Check(progress.ptr())) return;
    throw py::type_error(std::string(method) + "(): progress must be None, True or False, not " +
                         py::repr(progress).cast<std::string>());
}

// Runs `train` (which learns a vocabulary) with the interpreter lock released,
// then installs what it learned.
template <typename Train>
void train_without_interpreter_lock(TokenizerModel& model, const TrainingArguments& arguments, Train&& train) {
    SignalCheck signals;
    std::shared_ptr<const quorvel::Vocabulary> learned;
    {
        quorvel::Progress progress(arguments.show());
        py::gil_scoped_release released;
        learned = train(progress, signals.check());
    }
    model.install(std::move(learned));
}

// The corpus files of `files`: one path (str, bytes or os.PathLike) or an
// iterable of them.
std::vector<PathArgument> corpus_paths(py::handle files) {
    std::vector<PathArgument> paths;
    const bool one = PyUnicode_Check(files.ptr()) || PyBytes_Check(files.ptr()) || py::hasattr(files, "__fspath__");
    if (one) {
        paths.emplace_back(files);
    } else {
        for (py::handle file : py::iter(files)) paths.emplace_back(file);
    }
    return paths;
}

// Texts gathered from an iterator before they are counted: each block takes
// the interpreter lock once, and each round of blocks starts the threads anew.
constexpr std::size_t kIteratorBlockBytes = std::size_t{2} << 20;

// The texts of the iterator, handed over in blocks of whole texts, each text
// followed by a line feed: a str as UTF-8, bytes and bytearray as they are,
// an Arrow string or binary array row by row (a null row an empty text).
class IteratorBlocks {
public:
    // An Arrow array or stream given itself, not inside an iterable (a
    // pyarrow column, a polars Series), is read as that one item: its rows.
    explicit IteratorBlocks(py::handle source) {
        if (ArrowTexts::offered_by(source)) {
            column_.emplace(source, "train_from_iterator");
            iterator_ = py::iter(py::tuple());
        } else {
            iterator_ = py::iter(source);
        }
    }

    // Runs on the calling thread without the interpreter lock; takes it to
    // pull texts until the block holds about a block's worth.
    bool next(std::string& block) {
        py::gil_scoped_acquire interpreter;
        while (block.size() < kIteratorBlockBytes) {
            if (column_ && row_ < column_->size()) {
                append(block, column_->bytes(row_++));
                continue;
            }
            column_.reset();
            PyObject* item = PyIter_Next(iterator_.ptr());
            if (item == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                break;
            }
            take(py::reinterpret_steal<py::object>(item), block);
            ++items_;
        }
        return !block.empty();
    }

private:
    static void append(std::string& block, std::string_view text) {
        block.append(text);
        block.push_back('\n');
    }

    void take(const py::object& item, std::string& block) {
        PyObject* object = item.ptr();
        if (PyUnicode_Check(object)) {
            Py_ssize_t size = 0;
            const char* bytes = PyUnicode_AsUTF8AndSize(object, &size);
            if (bytes == nullptr) {
                PyErr_Clear();
                throw py::type_error("train_from_iterator(): item " + std::to_string(items_) +
                                     " is a str with a lone surrogate, which has no UTF-8 form");
            }
            append(block, std::string_view(bytes, static_cast<std::size_t>(size)));
        } else if (PyBytes_Check(object)) {
            append(block, std::string_view(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object))));
        } else if (PyByteArray_Check(object)) {
            append(block,
                   std::string_view(PyByteArray_AS_STRING(object), static_cast<std::size_t>(PyByteArray_GET_SIZE(object))));
        } else if (ArrowTexts::offered_by(item)) {
            column_.emplace(item, "train_from_iterator");
            row_ = 0;
        } else {
            throw py::type_error("train_from_iterator(): items must be str, bytes, bytearray or Arrow string or "
                                 "binary arrays, not " + std::string(Py_TYPE(object)->tp_name) + " (item " +
                                 std::to_string(items_) + ")");
        }
    }

    py::iterator iterator_;
    std::size_t items_ = 0;              // items taken so far
    std::optional<ArrowTexts> column_;   // the Arrow array being read
    std::size_t row_ = 0;                // its next row
};

constexpr const char* kTrainDoc =
    "Learns a vocabulary from the corpus files `files` (a path, str, bytes or os.PathLike,\n"
    "or a list of them, read one after the other as one corpus, a line feed added after a\n"
    "file that does not end with one) and makes it the model's, in `mode`.\n"
    "\n"
    "vocab_size: WORD, how many of the most frequent words follow the four special tokens\n"
    "(0: every word); BPE, merging goes on while the vocabulary is shorter than vocab_size,\n"
    "for at most 50001 merge steps. mode: WORD (whole words) or BPE (byte merges).\n"
    "user_defined_symbols: a list of str or bytes entries appended last unless already\n"
    "present; they never count against vocab_size (\" \", \"\\t\" keep whitespace in a\n"
    "'whitespace' BPE vocabulary).\n"
    "pretokenize says how the corpus is cut before BPE learns its merges:\n"
    "  'whitespace'     words between whitespace, the whitespace dropped (the vocabulary\n"
    "                   file equals train_from_textfile's on the concatenated files);\n"
    "  'leading_space'  (BPE) a word keeps the space before it, and runs of whitespace other\n"
    "                   than line feeds are learned too: every line whose bytes all occurred\n"
    "                   in training decodes back to itself;\n"
    "  'superwords'     (BPE) as 'leading_space', then a last stage of merges may join words\n"
    "                   across spaces (never across a line feed): fewer tokens per text.\n"
    "WORD mode trains only with 'whitespace' (ValueError otherwise).\n"
    "num_threads counts the corpus, and runs the parts of learning that split, on that many\n"
    "threads (0: every core the process may use); the vocabulary is the same for any number.\n"
    "progress: None shows a progress line on standard error when it is a terminal, True\n"
    "always, False never; nothing is written on standard output. The interpreter lock is\n"
    "released meanwhile; Ctrl-C stops the training\n"
    "(KeyboardInterrupt) and leaves the model as it was, as does any error: a file that\n"
    "cannot be read raises OSError as open() does (FileNotFoundError, PermissionError,\n"
    "IsADirectoryError), naming it.";

constexpr const char* kTrainFromIteratorDoc =
    "Learns a vocabulary from the texts of `iterator` and makes it the model's, in `mode`.\n"
    "\n"
    "Items are str (taken as UTF-8), bytes or bytearray, or Arrow string or binary arrays\n"
    "(anything with __arrow_c_array__ or __arrow_c_stream__: pyarrow, polars, ...), read\n"
    "row by row where they lie, a null row an empty text; such an array or stream may also\n"
    "be `iterator` itself (a pyarrow column, a polars Series). One str or bytes is refused\n"
    "(TypeError): put it in a list. The texts are read as if written one after another to\n"
    "a file, each followed by a line feed: the vocabulary equals what train() gives on that\n"
    "file, byte for byte. The keywords are train()'s; the interpreter lock is taken back\n"
    "only to pull the next items.";

// Registers a training method `name` whose first parameter, `source`, is what
// body(model, source, arguments, settings, threads) learns from; the keywords
// are the same for every such method.
template <typename Body>
void define_training(py::class_<TokenizerModel>& model, const char* name, const char* source, const char* doc,
                     Body body) {
    model.def(
        name,
        [name, body](TokenizerModel& self, py::handle from, uint64_t vocab_size, TokenizerMode mode,
                     py::handle user_defined_symbols, std::string pretokenize, int num_threads,
                     py::object progress) {
            check_progress(progress, name);
            const TrainingArguments arguments{vocab_size, mode, symbols_of(user_defined_symbols, name),
                                              std::move(pretokenize), num_threads, std::move(progress)};
            body(initialised(self), from, arguments, arguments.settings(name), arguments.threads(name));
        },
        py::arg(source), py::arg("vocab_size") = 10000, py::kw_only(), py::arg("mode") = TokenizerMode::WORD,
        py::arg("user_defined_symbols") = py::tuple(), py::arg("pretokenize") = "whitespace",
        py::arg("num_threads") = 0, py::arg("progress") = py::none(), doc);
}

}  // namespace

void register_training_methods(py::class_<TokenizerModel>& model) {
    define_training(model, "train", "files", kTrainDoc,
                    [](TokenizerModel& self, py::handle files, const TrainingArguments& arguments,
                       const TrainingSettings& settings, unsigned threads) {
                        const std::vector<PathArgument> paths = corpus_paths(files);
                        std::vector<std::string> path_bytes;
                        for (const PathArgument& path : paths) path_bytes.push_back(path.bytes);
                        try {
                            train_without_interpreter_lock(
                                self, arguments, [&](quorvel::Progress& shown, const quorvel::CancelCheck& cancel) {
                                    return quorvel::training::train_on_corpora(path_bytes, settings, threads, shown,
                                                                               cancel);
                                });
                        } catch (const quorvel::FileError& error) {
                            for (const PathArgument& path : paths) {
                                if (path.bytes == error.path()) path.raise_open_error(error.error());
                            }
                            throw;
                        }
                    });

    define_training(model, "train_from_iterator", "iterator", kTrainFromIteratorDoc,
                    [](TokenizerModel& self, py::handle iterator, const TrainingArguments& arguments,
                       const TrainingSettings& settings, unsigned threads) {
                        refuse_one_text(iterator, "train_from_iterator", "iterator", "an iterable of texts", "text");
                        IteratorBlocks blocks(iterator);
                        train_without_interpreter_lock(
                            self, arguments, [&](quorvel::Progress& shown, const quorvel::CancelCheck& cancel) {
                                return quorvel::training::train_on_text_blocks(
                                    [&](std::string& block) { return blocks.next(block); }, settings, threads, shown,
                                    cancel);
                            });
                    });
}

}  // namespace quorvel_module
