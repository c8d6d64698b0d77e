// The agent's query workers must allocate from the heap the first thread uses: a driver
// builds a whole result in memory on the worker, and a thread's own heap grows by one page
// per system call.
#include "platform/heap.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace courier {
namespace {

// How many heaps the C library reports (one entry per arena).
int heaps_in_use() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (out == nullptr) return -1;
    malloc_info(0, out);
    std::fclose(out);
    const std::string info(text, size);
    std::free(text);
    int heaps = 0;
    for (auto at = info.find("<heap nr="); at != std::string::npos;
         at = info.find("<heap nr=", at + 1))
        ++heaps;
    return heaps;
}

// In a fresh process (the death test runs it in a new one): the heaps in use after a
// second thread has allocated, with or without sharing asked for first.
[[noreturn]] void exit_with_heaps_after_a_worker(bool share) {
    if (share) platform::share_one_heap_between_threads();
    std::thread worker([] {
        std::vector<void*> blocks;
        for (int i = 0; i < 4096; ++i) blocks.push_back(std::malloc(1024));
        for (void* b : blocks) std::free(b);
    });
    worker.join();
    std::exit(heaps_in_use());
}

TEST(Heap, WorkerThreadsShareTheFirstThreadsHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's heap";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_with_heaps_after_a_worker(true), ::testing::ExitedWithCode(1), "");
    // Without it the worker gets a heap of its own: what the check above would see.
    EXPECT_EXIT(exit_with_heaps_after_a_worker(false), ::testing::ExitedWithCode(2), "");
}

}  // namespace
}  // namespace courier
