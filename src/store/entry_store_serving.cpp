// The holder's side of the requests that waiting threads post (entry_store_waiting.hpp): as it
// releases the store lock, it carries out on its own core every request posted meanwhile, and
// takes the lock back for any posted as it let go.
#include <bit>
#include <utility>

#include "store/entry_store.hpp"

namespace velmora::store {

void EntryStore::serve_posted(bool attached, bool still_held) noexcept {
    unsigned served = 0;
    std::uint32_t state;
    while (std::exchange(still_held, false) || lock_.take_back(state)) {
        const std::uint32_t posted = lock_.take_posted();
        // The slots' lines come from the waiting threads' cores: ask for them all at once.
        for (std::uint32_t rest = posted; rest != 0; rest &= rest - 1)
            __builtin_prefetch(&requests_[std::countr_zero(rest)], 1);
        for (std::uint32_t rest = posted; rest != 0; rest &= rest - 1) {
            Slot& slot = requests_[std::countr_zero(rest)];
            const bool lasts =
                slot.request.kind == Request::push && insert_lasts(slot.request.priority);
            if (served == kServeLimit || (attached && lasts)) [[unlikely]] {
                lock_.repost(rest & (rest - 1));
                slot.finish(Slot::kHandedOn);
                return;
            }
            slot.request.refusal = perform(slot.request);
            ++served;
            slot.finish(Slot::kDone);
        }
        lock_.unlock_posted();
    }
    lock_.wake_sleepers(state);
}

EntryStore::Refusal EntryStore::perform(Request& request) noexcept {
    if (Refusal refusal = refusal_if_poisoned()) [[unlikely]]
        return refusal;
    if (request.kind == Request::pop) {
        request.item = take_lowest();
        return Refusal();
    }
    if (Refusal refusal = make_room()) [[unlikely]]
        return refusal;
    pushes_move_.store(insert(request.priority, request.item), std::memory_order_relaxed);
    return Refusal();
}

}  // namespace velmora::store
