// Refuses a compiler that evaluates the unselected arm of a conditional inside a
// co_await operand (g++ 12 does): the service's coroutines rely on it.
#include <array>
#include <coroutine>
#include <cstdio>
#include <span>

struct Task {
    struct promise_type {
        Task get_return_object() { return {}; }
        std::suspend_never initial_suspend() { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { throw; }
    };
};
struct Ready {
    bool await_ready() { return true; }
    void await_suspend(std::coroutine_handle<>) {}
    int await_resume() { return 0; }
};
struct Res {
    bool ok;
    std::array<unsigned char, 4> v{};
    explicit operator bool() const { return ok; }
    std::array<unsigned char, 4>& operator*() {
        if (!ok) std::puts("BUG: unselected arm evaluated");
        return v;
    }
};
struct Kind {
    int k;
};
Kind kind_of(std::span<const unsigned char> s) { return {s[0]}; }
Ready apply(Kind) { return {}; }
Task run(Res r) {
    co_await apply(r ? kind_of(*r) : Kind{3});
    std::puts("done");
}
int main() { run(Res{false}); }
