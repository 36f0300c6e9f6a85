// What every fuzz target needs around the core (fuzz_support.cpp): a scratch
// directory of its own for the files the model reads and writes, standard
// output out of the way, and checks that stop at the first failure so libFuzzer
// keeps the input.
#pragma once

#include <string>
#include <string_view>

#include "check.hpp"

namespace fuzz {

// Called once before the first input: aborting checks, standard output to
// /dev/null (BPE training writes two progress lines there, which would bury
// libFuzzer's report), and a fresh scratch directory, removed at exit.
void setup();

// A path inside the scratch directory.
std::string scratch(const char* name);

void write_file(const std::string& path, std::string_view bytes);
std::string read_file(const std::string& path);

}  // namespace fuzz
