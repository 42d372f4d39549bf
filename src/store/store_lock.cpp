// The module's store lock: its slow paths on the platform's sleep and wake-up (platform/os.hpp).
#include "store/store_lock.hpp"

#include "store/store_lock_wait.hpp"

namespace velmora::store {

template class BasicStoreLock<PlatformWait>;

}  // namespace velmora::store
