/*
 * Watches logind over the system bus and reports whether the user's graphical session is active. A
 * Follower lives entirely on the watch's thread: it asks logind's Manager for the user's object,
 * subscribes to PropertiesChanged on it, and reads the user's Display session and that session's
 * Active flag. Each signal re-runs that read, and only states that differ from the previous one
 * reach the callback. The thread's loop waits on both the bus descriptor and the stop eventfd; the
 * destructor writes to the eventfd and then joins.
 */
#include "session/session_watch.hpp"

#include "bus/sd_bus.hpp"
#include "runtime/thread_name.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

namespace session {
namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// Set as the method call timeout, so each blocking call in open() or refresh() holds the thread
// for at most five seconds.
constexpr std::uint64_t kCallLimitUsec = 5'000'000;  // logind answers at once, or is not there

using bus::BusError;
using bus::BusPtr;
using bus::MessagePtr;
using bus::SlotPtr;

SessionState untracked(std::string why) { return {SessionState::Kind::Untracked, std::move(why)}; }

// One connection to the system bus, used by the watch's thread only.
class Follower {
public:
    Follower(uid_t user, SessionWatch::Changed changed) : user_(user), changed_(std::move(changed)) {}

    void run(int stop) {
        if (!open()) return;
        for (;;) {
            int r = 0;
            // Drains every queued message and callback until sd_bus_process returns 0, so poll is
            // only entered once nothing is ready.
            while ((r = sd_bus_process(bus_.get(), nullptr)) > 0) {
            }
            if (r < 0 || sd_bus_is_open(bus_.get()) <= 0) {
                report(untracked("the system bus went away"));
                return;
            }
            std::uint64_t timeout = UINT64_MAX;
            sd_bus_get_timeout(bus_.get(), &timeout);
            pollfd waiting[2] = {{sd_bus_get_fd(bus_.get()), static_cast<short>(sd_bus_get_events(bus_.get())), 0},
                                 {stop, POLLIN, 0}};
            // A bus timeout of UINT64_MAX means no deadline, which becomes -1 (wait forever); any
            // other value is divided by 1000 to turn microseconds into poll's milliseconds.
            const int ready = ::poll(waiting, 2, timeout == UINT64_MAX ? -1 : static_cast<int>(timeout / 1000));
            // EINTR goes round the loop again; any other poll failure ends the thread with no
            // report.
            if (ready < 0 && errno != EINTR) return;
            // Any event on the stop eventfd ends the loop; the follower's bus and slots are freed
            // when it leaves scope in the thread lambda.
            if (waiting[1].revents) return;
        }
    }

private:
    // Finds the user and starts following; false (and a report) when there is nothing to follow.
    bool open() {
        sd_bus* opened = nullptr;
        if (int r = sd_bus_open_system(&opened); r < 0) {
            report(untracked(std::string("no system bus (") + std::strerror(-r) + ")"));
            return false;
        }
        bus_.reset(opened);
        sd_bus_set_method_call_timeout(bus_.get(), kCallLimitUsec);
        BusError error;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus_.get(), kLogin, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                   "GetUser", &error.error, &reply, "u", static_cast<std::uint32_t>(user_));
        // Owning the reply frees it on every return below; it stays null when the call failed.
        MessagePtr owned(reply);
        if (r < 0) {
            if (error.is(SD_BUS_ERROR_SERVICE_UNKNOWN) || error.is(SD_BUS_ERROR_NAME_HAS_NO_OWNER))
                report(untracked("no logind on the system bus"));
            else
                report(untracked("logind does not know the user (" + error.text(r) + ")"));
            return false;
        }
        const char* path = nullptr;
        if (sd_bus_message_read(reply, "o", &path) < 0 || !path) {
            report(untracked("logind's answer is not understood"));
            return false;
        }
        user_path_ = path;
        // The slot keeps the subscription alive only while it is held, so it is stored for the
        // follower's lifetime.
        user_slot_ = match(user_path_);
        if (!user_slot_) {
            report(untracked("logind's signals cannot be followed"));
            return false;
        }
        // Gives the first report, the state found at start, before any signal arrives.
        refresh();
        return true;
    }

    SlotPtr match(const std::string& path) {
        sd_bus_slot* slot = nullptr;
        if (sd_bus_match_signal(bus_.get(), &slot, kLogin, path.c_str(), kProperties, "PropertiesChanged",
                                &Follower::on_change, this) < 0)
            return nullptr;
        return SlotPtr(slot);
    }

    static int on_change(sd_bus_message*, void* self, sd_bus_error*) {
        static_cast<Follower*>(self)->refresh();
        return 0;
    }

    // Reads the user's graphical session and whether it is active, and reports a change.
    void refresh() {
        BusError error;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_get_property(bus_.get(), kLogin, user_path_.c_str(), "org.freedesktop.login1.User", "Display",
                                    &error.error, &reply, "(so)");
        MessagePtr owned(reply);
        const char* id = nullptr;
        const char* path = nullptr;
        if (r < 0 || sd_bus_message_read(reply, "(so)", &id, &path) < 0 || !path) {
            report(untracked("logind does not say which session is the user's graphical one"));
            return;
        }
        // logind gives the root path when the user has no graphical session, so the session
        // subscription is dropped.
        if (std::string_view(path) == "/") {
            session_slot_.reset();
            session_path_.clear();
            report(untracked("the user has no graphical session"));
            return;
        }
        // Subscribes again only when the session changed; assigning the new slot releases the old
        // match.
        if (session_path_ != path) {
            session_path_ = path;
            session_slot_ = match(session_path_);
        }
        int active = 0;
        BusError read_error;
        r = sd_bus_get_property_trivial(bus_.get(), kLogin, session_path_.c_str(), "org.freedesktop.login1.Session",
                                        "Active", &read_error.error, 'b', &active);
        if (r < 0) {
            report(untracked("logind does not say whether the session is active (" + read_error.text(r) + ")"));
            return;
        }
        // why stays empty here, so two identical Active or Inactive readings compare equal in
        // report().
        report({active ? SessionState::Kind::Active : SessionState::Kind::Inactive, {}});
    }

    void report(SessionState state) {
        // reported_ starts empty, so the first state always reaches the callback; after that, two
        // signals that both read Active produce a single call.
        if (reported_ == state) return;
        reported_ = state;
        changed_(state);
    }

    uid_t user_;
    SessionWatch::Changed changed_;
    BusPtr bus_;
    std::string user_path_, session_path_;
    SlotPtr user_slot_, session_slot_;
    std::optional<SessionState> reported_;
};

}  // namespace

SessionWatch::SessionWatch(uid_t user, Changed changed) : stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this, user, changed = std::move(changed)] {
        rt::name_this_thread("qv-session");
        Follower follower(user, changed);
        follower.run(stop_);
    });
}

SessionWatch::~SessionWatch() {
    (void)::eventfd_write(stop_, 1);
    if (thread_.joinable()) thread_.join();
    ::close(stop_);
}

}  // namespace session
