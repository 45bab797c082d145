#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace session {

// Whether the user's graphical session is the one in front on its seat. Untracked: there is
// nothing to follow (no system bus, no logind, no graphical session of the user), and the
// service serves as if its session were in front.
struct SessionState {
    enum class Kind { Active, Inactive, Untracked } kind;
    std::string why;  // for Untracked: what is missing

    bool serving() const { return kind != Kind::Inactive; }
    bool operator==(const SessionState&) const = default;
};

// Follows logind on the system bus, on a thread of its own (qv-session): the user's
// Display session and that session's Active property, through their change signals.
// `changed` is called on that thread, first with the state found at start, then at every
// change; it must not wait.
class SessionWatch {
public:
    using Changed = std::function<void(const SessionState&)>;

    SessionWatch(uid_t user, Changed changed);
    ~SessionWatch();  // stops the thread
    SessionWatch(const SessionWatch&) = delete;
    SessionWatch& operator=(const SessionWatch&) = delete;

private:
    int stop_ = -1;  // an eventfd that ends the thread's wait
    std::thread thread_;
};

}  // namespace session
