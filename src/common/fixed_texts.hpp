// The tokenizer's fixed texts: special tokens and error messages.
// Defined once here so every operation uses exactly the same bytes.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view kPadToken = "<pad>";
inline constexpr std::string_view kUnkToken = "<unk>";
inline constexpr std::string_view kSosToken = "<sos>";
inline constexpr std::string_view kEosToken = "<eos>";

// Error messages of the vocabulary file and of training.
inline constexpr const char* kCannotOpenFile = "Cannot open file";
inline constexpr const char* kCannotReadFile = "Cannot read file";
inline constexpr const char* kCannotWriteFile = "Cannot write file";
inline constexpr const char* kImpossibleToOpenFile = "Impossible to open file";
// A vocabulary file with more entries than signed 32-bit ids can number.
inline constexpr const char* kVocabularyTooLarge = "Vocabulary file has too many entries";

// Counts whose sum does not fit in 64 bits: merging count files and training
// (word counts added up, pair counts) refuse them rather than let the sum wrap
// around. `counted` names what was counted: a word, or a pair's two symbols
// written one after the other.
inline std::string counts_beyond_64_bits(std::string_view counted) {
    return "the counts of '" + std::string(counted) + "' add up beyond 64 bits";
}

// Progress lines of BPE training, written to the process's standard output.
inline constexpr std::string_view kStartTrainBpe = "Start train_bpe";
inline constexpr std::string_view kLinesRead = "Lines read: ";

// Arguments training refuses (each message is followed by the offending value).
inline constexpr std::string_view kInvalidMode = "Tokenizer mode must be WORD or BPE, not ";
inline constexpr std::string_view kEmptyUserSymbol = "User-defined symbol must not be empty: ";
inline constexpr std::string_view kUserSymbolWithLineFeed =
    "User-defined symbol must not hold a line feed: ";
inline constexpr std::string_view kWordNeedsWhitespace =
    "WORD mode cuts text at whitespace, so it trains only with pretokenize 'whitespace', not ";

}  // namespace quorvel
