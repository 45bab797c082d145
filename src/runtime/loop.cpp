#include "runtime/loop.hpp"

#include "runtime/console.hpp"
#include "runtime/thread_name.hpp"

#include <exception>

namespace rt {

Loop::Loop(std::string name) : keep_running_(asio::make_work_guard(context_)) {
    thread_ = std::thread([this, name = std::move(name)] {
        name_this_thread(name);
        for (;;) {
            try {
                context_.run();
                return;
            } catch (const std::exception& e) {
                // A handler that throws is a fault of its own; the loop serves the others.
                console::err("handler failed on " + name + ": " + e.what());
            }
        }
    });
}

void Loop::stop() {
    keep_running_.reset();
    context_.stop();
    if (!thread_.joinable()) return;
    if (here())
        thread_.detach();  // stopped by one of its own handlers: it ends when that returns
    else
        thread_.join();
}

}  // namespace rt
