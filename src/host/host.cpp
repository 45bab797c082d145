#include "host/host.hpp"

#include "contract/texts.hpp"
#include "rpc/server.hpp"
#include "runtime/console.hpp"
#include "runtime/loop.hpp"
#include "runtime/worker.hpp"
#include "session/session_watch.hpp"
#include "session/user_units.hpp"

#include <asio/steady_timer.hpp>

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <optional>

using namespace std::chrono_literals;

namespace host {
namespace {

using session::SessionState;

// Everything here runs on the host's loop, one step at a time.
class Host {
public:
    Host(std::shared_ptr<qv::DeviceManager> manager, Options options, std::promise<int>& exit)
        : manager_(std::move(manager)),
          options_(std::move(options)),
          handed_(options_.handed_sockets),
          started_by_socket_(!handed_.empty()),
          exit_(exit),
          service_(manager_) {}

    // Starts on the loop: the session first, then (if it is in front) the port and the keyboards.
    void begin() {
        loop_.post([this] { start(); });
    }

private:
    void start() {
        rpc::quiet_grpc_logs();
        if (!options_.follow_session) {
            follow({SessionState::Kind::Untracked, "not asked to"});
            return;
        }
        watch_.emplace(::getuid(), [this](const SessionState& state) { loop_.post([this, state] { follow(state); }); });
    }

    void follow(const SessionState& state) {
        const bool first = !session_;
        session_ = state;
        if (state.serving() && !wanted_) {
            wanted_ = true;
            if (!first) console::out("session in front: taking the keyboards and port 3814 again");
            listen();
            if (first && state.kind == SessionState::Kind::Untracked && !finished_)  // after the address line
                console::out("following no session (" + console::escaped(state.why) +
                             "): serving whoever is at the seat");
        } else if (!state.serving() && (wanted_ || first)) {
            console::out("session in the back: the keyboards and port 3814 are left to the session in front");
            leave();
        }
    }

    // Takes the port (the sockets systemd handed over, or binds it), then the keyboards.
    void listen() {
        if (!wanted_ || server_) return;
        std::string address;
        auto listener = handed_.empty() ? rpc::Listener::bind(rpc::kPort, rpc::connection_limits(), address)
                                        : rpc::Listener::adopt(handed_, rpc::connection_limits(), address);
        if (!said_address_) {
            // The address line comes first, also when binding failed.
            console::out(text::kAddress + address);
            said_address_ = true;
        }
        if (!listener) {
            if (session_->kind == SessionState::Kind::Untracked) {
                console::out(text::kServerError + listener.error().text);
                finish(1);
                return;
            }
            // The service of the session that was in front may not have let go yet.
            if (!bind_retry_.retrying())
                console::out("port 3814 is taken (" + listener.error().text + "): trying again until it is free");
            retry_.expires_at(bind_retry_.next_attempt());
            retry_.async_wait([this](std::error_code cancelled) {
                if (!cancelled) listen();
            });
            return;
        }
        bind_retry_.reset();
        // Keyboards are opened only once the port is ours: a second instance leaves them alone.
        manager_->start();
        server_.emplace(service_, std::move(*listener));
        if (started_by_socket_ && options_.quiet_exit.count() > 0) watch_quiet();
    }

    // Lets go of the port and the keyboards; a socket unit that listens would keep the port
    // from the session in front, so it is stopped too.
    void leave() {
        wanted_ = false;
        retry_.cancel();
        bind_retry_.reset();
        server_.reset();  // the listening sockets close, then the connections
        manager_->stop();
        if (!handed_.empty()) {
            handed_.clear();  // closed with the listener
            if (auto stopped = session::UserUnits::stop(options_.socket_unit); stopped)
                socket_unit_stopped_ = true;
            else
                console::out("the socket unit keeps listening: " + stopped.error().text);
        }
    }

    // Started by its socket: exits after a quiet spell, and the socket starts it again at
    // the next connection. Nothing a client sent is lost: a connection that comes while
    // the service decides waits in the socket's backlog, which systemd keeps.
    void watch_quiet() {
        quiet_.expires_after(std::max<std::chrono::seconds>(1s, options_.quiet_exit / 6));
        quiet_.async_wait([this](std::error_code cancelled) {
            if (cancelled || !server_) return;
            const bool quiet = !manager_->has_devices() && server_->listener().open_connections() == 0;
            if (!quiet) quiet_since_.reset();
            if (quiet && !quiet_since_) quiet_since_ = std::chrono::steady_clock::now();
            if (quiet && std::chrono::steady_clock::now() - *quiet_since_ >= options_.quiet_exit) {
                server_->listener().pause_accepting();
                if (server_->listener().open_connections() == 0 && !manager_->has_devices() && hand_port_back()) {
                    console::out("nothing to do for " + std::to_string(options_.quiet_exit.count()) +
                                 " s: exiting; the next connection starts the service again");
                    finish(0);
                    return;
                }
                quiet_since_.reset();
                if (server_) server_->resume_accepting();
            }
            watch_quiet();
        });
    }

    // The port goes back to the socket unit if the service took it over (its session came
    // to the front again after the unit was stopped); false when the unit cannot take it.
    bool hand_port_back() {
        if (!socket_unit_stopped_) return true;
        server_.reset();
        if (auto started = session::UserUnits::start(options_.socket_unit); !started) {
            console::out("the socket unit cannot listen again, so the service stays: " + started.error().text);
            listen();
            return false;
        }
        return true;
    }

    void finish(int status) {
        if (!std::exchange(finished_, true)) exit_.set_value(status);
    }

    std::shared_ptr<qv::DeviceManager> manager_;
    Options options_;
    std::vector<int> handed_;  // the sockets systemd handed over, until they are closed
    bool started_by_socket_;
    std::promise<int>& exit_;
    bool finished_ = false;
    rpc::DriverService service_;
    std::optional<SessionState> session_;
    bool wanted_ = false;  // the session is in front (or untracked): serve
    bool said_address_ = false;
    bool socket_unit_stopped_ = false;
    std::optional<rpc::RunningServer> server_;
    rt::Backoff bind_retry_{250ms, 4s};
    std::optional<std::chrono::steady_clock::time_point> quiet_since_;
    rt::Loop loop_{"qv-host"};  // after what its handlers use: stopped before it goes
    asio::steady_timer retry_{loop_.context()};
    asio::steady_timer quiet_{loop_.context()};
    std::optional<session::SessionWatch> watch_;  // last: it posts to the loop until it is gone
};

}  // namespace

std::vector<int> sockets_from_systemd() {
    std::vector<int> sockets;
    const int count = sd_listen_fds(1);
    for (int i = 0; i < count; ++i) sockets.push_back(SD_LISTEN_FDS_START + i);
    return sockets;
}

int run(std::shared_ptr<qv::DeviceManager> manager, const Options& options) {
    std::promise<int> exit;
    auto status = exit.get_future();
    Host host(std::move(manager), options, exit);
    host.begin();
    const int code = status.get();
    std::fflush(stdout);
    // No orderly shutdown: the owners' threads, and transfers in flight, end with the process.
    std::_Exit(code);
}

}  // namespace host
