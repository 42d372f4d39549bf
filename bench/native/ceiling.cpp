// The ceiling of the threads-on-one-queue cases: the module's own store and lock driven by native
// threads with no interpreter, each pinned to a core of its own, doing the same pairs as
// bench/scaling.py's Python threads on a queue of the same fill. Between two calls each thread
// spins for a fixed time, a stand-in for the least that the interpreter itself spends on a call
// (the call's dispatch, its arguments, the item's reference), so that the lock sees calls spaced
// as a Python caller spaces them at best.
//
//   ceiling WORKLOAD THREADS SECONDS GAP_NS CORE...
//
// WORKLOAD is hold or descending (bench/workloads.py); prints the pairs per second of all
// threads together. Built by bench/scaling.py.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "store/entry_store.hpp"

namespace {

using velmora::store::EntryStore;
using velmora::store::Item;
using velmora::store::WaitPoll;
using Clock = std::chrono::steady_clock;

// A host that stays attached, as the free-threaded module's does; nothing to give up or drop.
struct NativeHost {
    static constexpr bool kStaysAttached = true;
    struct Unlocked {
        WaitPoll::Verdict poll_wait() noexcept { return WaitPoll::stop_polling; }
    };
    static void drop(void*) noexcept {}
};

constexpr std::int64_t kI32Min = -(std::int64_t{1} << 31);
constexpr int kEntries = 1000;
constexpr int kChunk = 100;  // pairs between two looks at the clock, as in the Python threads
constexpr double kHoldMean = 64.0 * kEntries;

Item as_item(std::int64_t priority) {
    return reinterpret_cast<Item>(static_cast<std::intptr_t>(priority));
}
std::int64_t as_priority(Item item) {
    return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(item));
}

// Spins for about `loops` rounds of a loop the compiler keeps.
[[gnu::noinline]] void spin(std::uint64_t loops) {
    for (std::uint64_t k = 0; k < loops; ++k) asm volatile("" ::: "memory");
}

std::uint64_t loops_per_ns() {
    const std::uint64_t loops = 50'000'000;
    const auto t0 = Clock::now();
    spin(loops);
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    return static_cast<std::uint64_t>(std::llround(loops / ns * 1024));  // in 1/1024 ns
}

void pin(int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: ceiling hold|descending THREADS SECONDS GAP_NS CORE...\n");
        return 2;
    }
    const bool hold = std::strcmp(argv[1], "hold") == 0;
    const int threads = std::atoi(argv[2]);
    const double seconds = std::atof(argv[3]);
    const double gap_ns = std::atof(argv[4]);
    std::vector<int> cores;
    for (int k = 5; k < argc; ++k) cores.push_back(std::atoi(argv[k]));
    if (static_cast<int>(cores.size()) < threads) {
        std::fprintf(stderr, "one core per thread\n");
        return 2;
    }
    pin(cores[0]);
    const std::uint64_t gap_loops = static_cast<std::uint64_t>(gap_ns * loops_per_ns()) / 1024;

    EntryStore store;
    std::mt19937_64 fill_random(1);
    std::exponential_distribution<double> delay(1.0 / kHoldMean);
    std::vector<std::int64_t> fill;
    for (int k = 0; k < kEntries; ++k)
        fill.push_back(hold ? kI32Min + static_cast<std::int64_t>(delay(fill_random)) : k);
    std::sort(fill.begin(), fill.end(), std::greater<>());
    for (std::int64_t p : fill) store.push<NativeHost>(static_cast<std::int32_t>(p), as_item(p));

    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::uint64_t> counts(threads, 0);
    auto work = [&](int k) {
        pin(cores[k]);
        std::mt19937_64 random(k + 1);
        std::vector<std::int64_t> numbers(kChunk);
        for (std::int64_t& n : numbers) n = hold ? static_cast<std::int64_t>(delay(random)) : -1;
        ready.fetch_add(1);
        while (!go.load()) {}
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        std::uint64_t done = 0;
        while (Clock::now() < deadline) {
            for (std::int64_t n : numbers) {
                if (hold) {
                    const std::int64_t p = as_priority(store.pop<NativeHost>()) + n;
                    spin(gap_loops);
                    store.push<NativeHost>(static_cast<std::int32_t>(p), as_item(p));
                } else {
                    store.push<NativeHost>(static_cast<std::int32_t>(n), as_item(n));
                    spin(gap_loops);
                    (void)store.pop<NativeHost>();
                }
                spin(gap_loops);
            }
            done += kChunk;
        }
        counts[k] = done;
    };
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k) pool.emplace_back(work, k);
    while (ready.load() < threads) {}
    const auto t0 = Clock::now();
    go.store(true);
    for (std::thread& t : pool) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    std::uint64_t total = 0;
    for (std::uint64_t c : counts) total += c;
    std::printf("%.6g\n", total / elapsed);
    store.destroy<NativeHost>();
    return 0;
}
