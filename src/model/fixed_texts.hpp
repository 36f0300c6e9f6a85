// The tokenizer's fixed texts: special tokens and error messages.
// Defined once here so every operation uses exactly the same bytes.
#pragma once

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

}  // namespace quorvel
