#pragma once

#include <atomic>
#include <cstddef>

namespace rt {

// What is still at work in the process, counted where it starts and ends, so that tests
// and tools can see that nothing is left behind.
struct Census {
    std::atomic<std::size_t> calls{0};    // calls not answered yet
    std::atomic<std::size_t> streams{0};  // streams open
    std::atomic<std::size_t> owners{0};   // threads that own an interface
};
Census& census();

// Counts one for as long as it lives.
class Counted {
public:
    explicit Counted(std::atomic<std::size_t>& counter) : counter_(&counter) { ++*counter_; }
    Counted(Counted&& other) noexcept : counter_(other.counter_) { other.counter_ = nullptr; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    Counted& operator=(Counted&&) = delete;
    ~Counted() {
        if (counter_) --*counter_;
    }

private:
    std::atomic<std::size_t>* counter_;
};

}  // namespace rt
