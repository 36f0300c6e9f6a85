// MergeLearner with 64-bit positions, for words of more slots than 32-bit
// positions name: merge_learner.cpp compiled again for that width, in a unit
// of its own so that the 32-bit learner's code stays as it was.
#define QUORVEL_WIDE_POSITIONS
#include "training/merge_learner.cpp"
