// CancelCheck: how a caller stops a long operation that runs in the core.
//
// The core knows nothing of the process it runs in (a Python interpreter, the
// command-line program). Long operations (reading a corpus, ranking words,
// merge steps, reading a vocabulary file) call the check at chunk and step
// boundaries; a check that wants the operation to stop throws, and the
// exception leaves the operation the way any failure does: nothing it was
// building reaches the model. The check is a plain function pointer and
// context, so a poll costs one indirect call and nothing when none is set.
#pragma once

namespace quorvel {

class CancelCheck {
public:
    using Function = void (*)(void* context);

    // A check that never stops anything.
    constexpr CancelCheck() noexcept = default;
    constexpr CancelCheck(Function function, void* context) noexcept : function_(function), context_(context) {}

    // Throws when the caller wants the operation stopped.
    void operator()() const {
        if (function_ != nullptr) function_(context_);
    }

private:
    Function function_ = nullptr;
    void* context_ = nullptr;
};

}  // namespace quorvel
