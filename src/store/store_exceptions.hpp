// The two exceptions that the store's push and pop throw of their own (beside std::bad_alloc),
// in a header of their own so that the entry guard, which catches them, does not depend on the
// store's template: a change to the store recompiles only the files that use it.
#pragma once

namespace velmora::store {

// Thrown by push and pop, with the interpreter lock held again, when the host gave up the wait
// for the store lock. Nothing in the store changed; a push has dropped its item.
struct WaitInterrupted {};

// Thrown by push and pop, with the interpreter lock held, for an internal failure of the
// store (a poisoned store, capacity overflow), whose failure report was written where it arose.
// One static text, so that throwing it allocates nothing; the entry guard words it as the
// failure layer's own internal failures are.
class StoreFailure {
public:
    explicit StoreFailure(const char* message) noexcept : message_(message) {}
    const char* message() const noexcept { return message_; }

private:
    const char* message_;
};

}  // namespace velmora::store
