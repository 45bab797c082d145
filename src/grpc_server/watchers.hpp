#pragma once

#include "runtime/async_mutex.hpp"
#include "runtime/bounded_queue.hpp"
#include "runtime/console.hpp"

#include <memory>
#include <string>
#include <vector>

namespace rpc {

// Capacity of the queue between a stream's feeder and the RPC framework.
inline constexpr std::size_t kStreamQueueCapacity = 4;

template <class Msg>
using StreamSender = typename rt::BoundedQueue<Msg>::Sender;
template <class Msg>
using StreamReceiver = typename rt::BoundedQueue<Msg>::Receiver;

// The open streams of one kind, in registration order. Shared between the service and
// the work that feeds it.
template <class Msg>
struct WatcherList {
    rt::AsyncMutex mutex;
    std::vector<StreamSender<Msg>> senders;  // guarded by `mutex`
};

template <class Msg>
using WatcherListPtr = std::shared_ptr<WatcherList<Msg>>;

template <class Msg>
asio::awaitable<void> register_watcher(WatcherListPtr<Msg> list, StreamSender<Msg> sender) {
    auto guard = co_await list->mutex.lock();
    list->senders.push_back(std::move(sender));
}

// Queues a copy of `message` to every open stream, in registration order, waiting while
// a stream's queue is full. A stream whose client has gone is dropped here, with one
// line. The lock is held for the whole pass so that messages keep their order.
template <class Msg>
asio::awaitable<void> send_to_watchers(WatcherListPtr<Msg> list, Msg message) {
    auto guard = co_await list->mutex.lock();
    auto& senders = list->senders;
    for (std::size_t position = 0; position < senders.size();) {
        auto sent = co_await senders[position].send(message);
        if (sent) {
            ++position;
        } else {
            senders.erase(senders.begin() + static_cast<std::ptrdiff_t>(position));
            console::out("sender errrrr " + sent.error().text);
        }
    }
}

}  // namespace rpc
