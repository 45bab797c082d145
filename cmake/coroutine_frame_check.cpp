// Refuses a compiler that still touches a coroutine's frame after await_suspend has handed
// the coroutine on (clang before 19 stores await_suspend's result into the frame; LLVM
// PR 79712 ended that). Here the other side destroys the coroutine at once, as another
// thread may; built with AddressSanitizer, such a store is a reported use after free.
#include <coroutine>
#include <cstdio>

struct Awaiter {
    const int& x;
    bool await_ready() { return false; }
    __attribute__((noinline)) std::coroutine_handle<> await_suspend(std::coroutine_handle<> h);
    void await_resume() {}
};

struct Task {
    struct promise_type {
        Task get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void unhandled_exception() {}
        void return_void() {}
        auto await_transform(const int& x) { return Awaiter{x}; }
    };
    std::coroutine_handle<promise_type> handle;
};

int values[32];
int destroyed = 0;

std::coroutine_handle<> Awaiter::await_suspend(std::coroutine_handle<> h) {
    if (x == 7) {  // the other side is done with it at once
        h.destroy();
        ++destroyed;
        return std::noop_coroutine();
    }
    return h;
}

Task walk() {
    for (const int& x : values) co_await x;
}

int main() {
    for (int i = 0; i < 32; ++i) values[i] = i;
    walk().handle.resume();
    std::puts(destroyed == 1 ? "ok" : "BUG: the coroutine was not handed on");
    return destroyed == 1 ? 0 : 1;
}
