// Refuses a compiler that keeps the address of a thread_local across a suspension: a
// coroutine resumed on another thread would use the first thread's variable (LLVM issue
// 63022; clang hoisted the address out of loops until PR 81937).
#include <coroutine>
#include <cstdio>
#include <thread>

thread_local int variable = 0;
std::coroutine_handle<> parked;

struct Park {
    bool await_ready() { return false; }
    void await_suspend(std::coroutine_handle<> h) { parked = h; }
    void await_resume() {}
};

struct Task {
    struct promise_type {
        Task get_return_object() { return {}; }
        std::suspend_never initial_suspend() { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void unhandled_exception() {}
        void return_void() {}
    };
};

constexpr int kRounds = 4;
int* seen[kRounds];

Task look(int rounds) {
    for (int i = 0; i < rounds; ++i) {
        seen[i] = &variable;
        co_await Park{};
    }
}

int main() {
    int* own[kRounds];
    own[0] = &variable;
    look(kRounds);
    for (int i = 1; i < kRounds; ++i)
        std::thread([&own, i] {
            own[i] = &variable;
            parked.resume();
        }).join();
    for (int i = 0; i < kRounds; ++i)
        if (seen[i] != own[i]) {
            std::puts("BUG: a thread_local's address was kept across a suspension");
            return 1;
        }
    std::puts("ok");
}
