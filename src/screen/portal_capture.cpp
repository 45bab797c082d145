// Screen capture on Wayland through the desktop portal: a ScreenCast session asked for
// over D-Bus (sd-bus), frames from the PipeWire stream it hands out. The user's answer is
// kept as the portal's restore token, so that the dialog comes once, not at every start.

#include "bus/sd_bus.hpp"
#include "screen/display_capture.hpp"

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>

namespace screen {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr std::uint32_t kMonitor = 1, kCursorHidden = 1, kPersistUntilRevoked = 2;
// How long the portal may take to answer a request: one with the user's dialog, one without.
// A call may have the bus start the portal and its back end first, which takes seconds on a
// busy machine: D-Bus's own default limit, not less.
constexpr auto kDialogLimit = 120s;
constexpr auto kAnswerLimit = 25s;
constexpr std::uint64_t kCallLimitUsec = 25'000'000;
// A cast stream that has not started this long after it was connected is taken for stuck (a
// back end that hangs mid-negotiation leaves it paused for good): the capture counts as lost,
// and the next one gets a new session.
constexpr auto kStreamStartLimit = 5s;

using bus::BusError;
using bus::BusPtr;
using bus::MessagePtr;
using bus::SlotPtr;

// Where the portal's restore token is kept between runs.
std::filesystem::path token_path() {
    std::filesystem::path state;
    if (const char* dir = std::getenv("XDG_STATE_HOME"); dir && *dir == '/')
        state = dir;
    else if (const char* home = std::getenv("HOME"); home && *home)
        state = std::filesystem::path(home) / ".local/state";
    else
        return {};
    return state / "qv-driver" / "screen-cast-restore-token";
}

std::string read_token() {
    const auto path = token_path();
    std::string token;
    if (!path.empty()) std::getline(std::ifstream(path), token);
    return token;
}

void save_token(const std::string& token) {
    const auto path = token_path();
    if (path.empty() || token.empty()) return;
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    const auto temporary = path.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << token << '\n';
        if (!out) return;
    }
    std::filesystem::permissions(temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 ignored);
    std::filesystem::rename(temporary, path, ignored);
}

// A stream of the session: one shared monitor.
struct CastStream {
    std::uint32_t node = 0;
    DisplayInfo display;
};

// Walks an a{sv} dictionary: `read(key)` reads the value of a key it knows and returns 1,
// or returns 0 to have the value skipped; a negative result is an error, and ends the walk.
template <class Read>
int read_dictionary(sd_bus_message* message, Read read) {
    int r = sd_bus_message_enter_container(message, 'a', "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(message, "s", &key)) < 0) return r;
        if ((r = read(std::string_view(key))) < 0) return r;
        if (r == 0 && (r = sd_bus_message_skip(message, "v")) < 0) return r;
        if ((r = sd_bus_message_exit_container(message)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(message);
}

// Reads the results of a Start response: the streams and the new restore token.
int read_start_results(sd_bus_message* message, std::vector<CastStream>& streams, std::string& token) {
    return read_dictionary(message, [&](std::string_view key) {
        if (key == "restore_token") {
            const char* value = nullptr;
            int r = sd_bus_message_read(message, "v", "s", &value);
            if (r >= 0) token = value;
            return r < 0 ? r : 1;
        }
        if (key != "streams") return 0;
        int r = sd_bus_message_enter_container(message, 'v', "a(ua{sv})");
        if (r >= 0) r = sd_bus_message_enter_container(message, 'a', "(ua{sv})");
        while (r >= 0 && (r = sd_bus_message_enter_container(message, 'r', "ua{sv}")) > 0) {
            CastStream stream;
            stream.display.name = "screen cast " + std::to_string(streams.size() + 1);
            if ((r = sd_bus_message_read(message, "u", &stream.node)) < 0) return r;
            r = read_dictionary(message, [&](std::string_view property) {
                std::int32_t a = 0, b = 0;
                if (property != "position" && property != "size") return 0;
                if (int read = sd_bus_message_read(message, "v", "(ii)", &a, &b); read < 0) return read;
                if (property == "position") {
                    stream.display.x = a, stream.display.y = b;
                } else {
                    stream.display.width = static_cast<std::uint32_t>(std::max(a, 0));
                    stream.display.height = static_cast<std::uint32_t>(std::max(b, 0));
                }
                return 1;
            });
            if (r < 0 || (r = sd_bus_message_exit_container(message)) < 0) return r;  // the stream
            streams.push_back(std::move(stream));
        }
        if (r >= 0) r = sd_bus_message_exit_container(message);  // the array
        if (r >= 0) r = sd_bus_message_exit_container(message);  // the variant
        return r < 0 ? r : 1;
    });
}

// A started ScreenCast session: its streams, and the PipeWire remote they are served on.
// Its own bus connection, used under its lock only (sd-bus is not thread-safe).
class CastSession {
public:
    static rt::Result<std::shared_ptr<CastSession>> open() {
        auto session = std::make_shared<CastSession>();
        if (auto started = session->start(); !started) return started.error();
        return session;
    }

    ~CastSession() {
        std::lock_guard guard(lock_);
        if (!bus_) return;
        closed_slot_.reset();
        if (!handle_.empty() && !closed_)
            sd_bus_call_method(bus_.get(), kPortal, handle_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                               nullptr, "");
    }

    const std::vector<CastStream>& streams() const { return streams_; }

    // A new connection to PipeWire that can reach the session's streams only.
    rt::Result<int> open_pipewire_remote() {
        std::lock_guard guard(lock_);
        MessagePtr call, reply;
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus_.get(), &m, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote");
        call.reset(m);
        if (r >= 0) r = sd_bus_message_append(call.get(), "o", handle_.c_str());
        if (r >= 0) r = sd_bus_message_append(call.get(), "a{sv}", 0);
        BusError error;
        if (r >= 0) r = sd_bus_call(bus_.get(), call.get(), kCallLimitUsec, &error.error, &m);
        if (r < 0) return rt::Error{"the desktop portal gives no PipeWire connection: " + error.text(r)};
        reply.reset(m);
        int fd = -1;
        if ((r = sd_bus_message_read(reply.get(), "h", &fd)) < 0)
            return rt::Error{"the desktop portal's answer is not understood"};
        const int owned = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (owned < 0) return rt::Error{"the PipeWire connection cannot be kept"};
        return owned;
    }

    // False once the portal closed the session (the compositor went away, or the user ended
    // the sharing); reads the bus without waiting.
    bool alive() {
        std::lock_guard guard(lock_);
        while (!closed_ && sd_bus_process(bus_.get(), nullptr) > 0) {
        }
        if (sd_bus_is_open(bus_.get()) <= 0) closed_ = true;
        return !closed_;
    }

private:
    rt::Result<void> start() {
        std::lock_guard guard(lock_);
        sd_bus* bus = nullptr;
        if (int r = sd_bus_open_user(&bus); r < 0)
            return rt::Error{std::string("no D-Bus session bus for the desktop portal: ") + std::strerror(-r)};
        bus_.reset(bus);
        sd_bus_set_method_call_timeout(bus_.get(), kCallLimitUsec);
        const char* unique = nullptr;
        if (sd_bus_get_unique_name(bus_.get(), &unique) < 0) return rt::Error{"no name on the D-Bus session bus"};
        sender_ = std::string(unique + 1);
        for (auto& c : sender_)
            if (c == '.') c = '_';

        std::uint32_t version = 0, cursor_modes = 0;
        BusError error;
        if (int r = sd_bus_get_property_trivial(bus_.get(), kPortal, kPortalPath, kScreenCast, "version", &error.error,
                                                'u', &version);
            r < 0)
            return rt::Error{"no desktop portal for screen casting (" + error.text(r) + ")"};
        BusError ignored;
        sd_bus_get_property_trivial(bus_.get(), kPortal, kPortalPath, kScreenCast, "AvailableCursorModes",
                                    &ignored.error, 'u', &cursor_modes);

        // The session.
        auto created = request(
            "CreateSession",
            [&](sd_bus_message* m, const std::string& token) {
                const auto session_token = next_token();
                return sd_bus_message_append(m, "a{sv}", 2, "handle_token", "s", token.c_str(), "session_handle_token",
                                             "s", session_token.c_str());
            },
            kAnswerLimit);
        if (!created) return created.error();
        if (int r = read_session_handle(created->get()); r < 0 || handle_.empty())
            return rt::Error{"the desktop portal made no screen cast session"};
        sd_bus_slot* slot = nullptr;
        sd_bus_match_signal(bus_.get(), &slot, kPortal, handle_.c_str(), "org.freedesktop.portal.Session", "Closed",
                            &CastSession::on_closed, this);
        closed_slot_.reset(slot);

        // What to share: monitors, without the cursor, remembered until the user revokes it.
        // A kept token the portal refuses (damaged, or from another portal) is dropped: the
        // user is asked again rather than never.
        std::string restore = read_token();
        const auto select = [&](sd_bus_message* m, const std::string& token) {
            int r = sd_bus_message_append(m, "o", handle_.c_str());
            if (r < 0) return r;
            const bool hide_cursor = version >= 2 && (cursor_modes & kCursorHidden);
            const bool persist = version >= 4;
            // The options the portal's version knows, and only those.
            r = sd_bus_message_open_container(m, 'a', "{sv}");
            if (r >= 0) r = sd_bus_message_append(m, "{sv}", "handle_token", "s", token.c_str());
            if (r >= 0) r = sd_bus_message_append(m, "{sv}", "types", "u", kMonitor);
            if (r >= 0) r = sd_bus_message_append(m, "{sv}", "multiple", "b", 1);
            if (r >= 0 && hide_cursor) r = sd_bus_message_append(m, "{sv}", "cursor_mode", "u", kCursorHidden);
            if (r >= 0 && persist) r = sd_bus_message_append(m, "{sv}", "persist_mode", "u", kPersistUntilRevoked);
            if (r >= 0 && persist && !restore.empty())
                r = sd_bus_message_append(m, "{sv}", "restore_token", "s", restore.c_str());
            if (r >= 0) r = sd_bus_message_close_container(m);
            return r;
        };
        auto selected = request("SelectSources", select);
        if (!selected && !restore.empty()) {
            restore.clear();
            selected = request("SelectSources", select);
        }
        if (!selected) return selected.error();

        auto started = request("Start", [&](sd_bus_message* m, const std::string& token) {
            return sd_bus_message_append(m, "osa{sv}", handle_.c_str(), "", 1, "handle_token", "s", token.c_str());
        });
        if (!started) return started.error();
        std::string new_token;
        if (read_start_results(started->get(), streams_, new_token) < 0)
            return rt::Error{"the desktop portal's screen cast streams are not understood"};
        if (streams_.empty()) return rt::Error{"the desktop portal shares no monitor"};
        save_token(new_token);
        return {};
    }

    std::string next_token() { return "qv_driver_" + std::to_string(++tokens_); }

    // Calls a portal method that answers with a Response signal on a request object, and
    // waits for that answer: the message, positioned at the results. Under the lock.
    template <class Append>
    rt::Result<MessagePtr> request(const char* method, Append append, std::chrono::seconds limit = kDialogLimit) {
        const auto token = next_token();
        const auto path = "/org/freedesktop/portal/desktop/request/" + sender_ + "/" + token;
        struct Answer {
            MessagePtr message;
            bool arrived = false;
        } answer;
        sd_bus_slot* slot = nullptr;
        // Subscribed before the call, so that an answer that comes at once is not missed.
        int r = sd_bus_match_signal(
            bus_.get(), &slot, kPortal, path.c_str(), "org.freedesktop.portal.Request", "Response",
            [](sd_bus_message* m, void* data, sd_bus_error*) {
                auto* a = static_cast<Answer*>(data);
                a->message.reset(sd_bus_message_ref(m));
                a->arrived = true;
                return 0;
            },
            &answer);
        SlotPtr subscription(slot);
        if (r < 0) return rt::Error{std::string("the D-Bus session bus refuses a subscription: ") + std::strerror(-r)};

        sd_bus_message* m = nullptr;
        r = sd_bus_message_new_method_call(bus_.get(), &m, kPortal, kPortalPath, kScreenCast, method);
        MessagePtr call(m);
        if (r >= 0) r = append(call.get(), token);
        BusError error;
        sd_bus_message* reply = nullptr;
        if (r >= 0) r = sd_bus_call(bus_.get(), call.get(), kCallLimitUsec, &error.error, &reply);
        MessagePtr reply_owner(reply);
        if (r < 0) return rt::Error{std::string("the desktop portal refuses ") + method + ": " + error.text(r)};

        const auto until = std::chrono::steady_clock::now() + limit;
        while (!answer.arrived) {
            r = sd_bus_process(bus_.get(), nullptr);
            if (r < 0) return rt::Error{"the D-Bus session bus went away"};
            if (r > 0) continue;
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= 0s) return rt::Error{std::string("the desktop portal did not answer ") + method};
            sd_bus_wait(bus_.get(), static_cast<std::uint64_t>(
                                        std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
        }
        std::uint32_t response = 2;
        if (sd_bus_message_read(answer.message.get(), "u", &response) < 0)
            return rt::Error{"the desktop portal's answer is not understood"};
        if (response == 1) return rt::Error{"screen sharing was refused in the desktop's dialog"};
        if (response != 0)
            return rt::Error{std::string("the desktop portal ended the screen cast request (") + method + ")"};
        return std::move(answer.message);
    }

    int read_session_handle(sd_bus_message* message) {
        return read_dictionary(message, [&](std::string_view key) {
            if (key != "session_handle") return 0;
            char type = 0;
            const char* contents = nullptr;
            int r = sd_bus_message_peek_type(message, &type, &contents);
            const char* value = nullptr;
            // A string by the documentation; some portals send an object path.
            if (r >= 0) r = sd_bus_message_read(message, "v", contents && contents[0] == 'o' ? "o" : "s", &value);
            if (r >= 0) handle_ = value;
            return r < 0 ? r : 1;
        });
    }

    static int on_closed(sd_bus_message*, void* self, sd_bus_error*) {
        static_cast<CastSession*>(self)->closed_ = true;
        return 0;
    }

    std::mutex lock_;  // guards the bus and everything below: sd-bus is used by one thread at a time
    BusPtr bus_;
    SlotPtr closed_slot_;
    std::string sender_, handle_;
    std::uint64_t tokens_ = 0;
    std::vector<CastStream> streams_;
    bool closed_ = false;
};

struct PipeWireGlobal {
    PipeWireGlobal() { pw_init(nullptr, nullptr); }
};

// The frames of one portal stream, on a PipeWire loop thread of its own. Of each new frame
// only the sampled lines are read, in place in the memory the compositor shares, and the
// buffer goes straight back: nothing of it is held between frames.
class PortalCapturer final : public DesktopCapturer {
public:
    PortalCapturer(std::shared_ptr<CastSession> session, std::uint32_t node)
        : session_(std::move(session)), node_(node) {}

    ~PortalCapturer() override {
        if (loop_) pw_thread_loop_stop(loop_);
        if (stream_) {
            spa_hook_remove(&stream_listener_);
            pw_stream_destroy(stream_);
        }
        if (registry_) {
            spa_hook_remove(&registry_listener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        }
        if (core_) {
            spa_hook_remove(&core_listener_);
            pw_core_disconnect(core_);
        }
        if (context_) pw_context_destroy(context_);
        if (loop_) pw_thread_loop_destroy(loop_);
    }

    rt::Result<void> open() {
        static PipeWireGlobal global;
        auto fd = session_->open_pipewire_remote();
        if (!fd) return fd.error();
        loop_ = pw_thread_loop_new("qv-screen-cast", nullptr);
        if (loop_) context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (!loop_ || !context_ || pw_thread_loop_start(loop_) < 0) {
            close(*fd);
            return rt::Error{"cannot start a PipeWire client"};
        }
        pw_thread_loop_lock(loop_);
        auto connected = connect_stream(*fd);
        pw_thread_loop_unlock(loop_);
        connected_at_ = std::chrono::steady_clock::now();
        return connected;
    }

    rt::Result<std::optional<Frame>> next_frame() override {
        if (!session_->alive()) return rt::Error{"the screen cast session ended"};
        pw_thread_loop_lock(loop_);
        const bool lost = lost_, started = started_, fresh = std::exchange(fresh_, false);
        if (fresh) std::swap(newest_lines_, delivered_lines_);
        const auto length = length_;
        pw_thread_loop_unlock(loop_);
        if (lost) return rt::Error{"the screen cast stream ended"};
        if (!started && std::chrono::steady_clock::now() - connected_at_ > kStreamStartLimit)
            return rt::Error{"the screen cast stream did not start"};
        if (!fresh) return std::optional<Frame>{};
        Frame frame;
        frame.length = length;
        for (std::size_t k = 0; k < 4; ++k) frame.lines[k] = {delivered_lines_.data() + 4 * length * k, 4};
        return std::optional<Frame>(frame);
    }

private:
    rt::Result<void> connect_stream(int fd) {
        core_ = pw_context_connect_fd(context_, fd, nullptr, 0);
        if (!core_) return rt::Error{"cannot connect to PipeWire through the desktop portal"};
        static const pw_core_events core_events = [] {
            pw_core_events events{};
            events.version = PW_VERSION_CORE_EVENTS;
            events.error = [](void* self, std::uint32_t id, int, int, const char*) {
                if (id == std::uint32_t{PW_ID_CORE}) static_cast<PortalCapturer*>(self)->lost_ = true;
            };
            return events;
        }();
        pw_core_add_listener(core_, &core_listener_, &core_events, this);
        // The cast's node goes when its compositor (or the portal's back end) goes; the stream
        // itself only pauses then.
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        if (!registry_) return rt::Error{"cannot watch the screen cast's PipeWire node"};
        static const pw_registry_events registry_events = [] {
            pw_registry_events events{};
            events.version = PW_VERSION_REGISTRY_EVENTS;
            events.global_remove = [](void* self, std::uint32_t id) {
                auto* capturer = static_cast<PortalCapturer*>(self);
                if (id == capturer->node_) capturer->lost_ = true;
            };
            return events;
        }();
        pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);
        stream_ = pw_stream_new(core_, "qv-driver screen",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                  PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        if (!stream_) return rt::Error{"cannot create a PipeWire stream"};
        static const pw_stream_events stream_events = [] {
            pw_stream_events events{};
            events.version = PW_VERSION_STREAM_EVENTS;
            events.state_changed = [](void* self, pw_stream_state, pw_stream_state state, const char*) {
                auto* capturer = static_cast<PortalCapturer*>(self);
                if (state == PW_STREAM_STATE_STREAMING) capturer->started_ = true;
                if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) capturer->lost_ = true;
            };
            events.param_changed = [](void* self, std::uint32_t id, const spa_pod* param) {
                static_cast<PortalCapturer*>(self)->on_param_changed(id, param);
            };
            events.process = [](void* self) { static_cast<PortalCapturer*>(self)->on_process(); };
            return events;
        }();
        pw_stream_add_listener(stream_, &stream_listener_, &stream_events, this);

        std::uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        spa_rectangle size_default{1920, 1080}, size_min{1, 1}, size_max{16384, 16384};
        spa_fraction rate_default{30, 1}, rate_min{0, 1}, rate_max{1000, 1};
        const spa_pod* params[1];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
            SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                   SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
        if (pw_stream_connect(stream_, PW_DIRECTION_INPUT, node_, flags, params, 1) < 0)
            return rt::Error{"cannot connect to the screen cast stream"};
        return {};
    }

    // On the loop thread: the format is agreed; the buffers are asked for in memory this
    // process can map (not GPU buffers), since only a few lines of each frame are read.
    void on_param_changed(std::uint32_t id, const spa_pod* param) {
        if (id != SPA_PARAM_Format || !param) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        width_ = info.size.width;
        red_first_ = info.format == SPA_VIDEO_FORMAT_RGBx || info.format == SPA_VIDEO_FORMAT_RGBA;
        placement_ = place_lines(info.size.width, info.size.height);
        length_ = placement_ ? static_cast<std::size_t>(placement_->length) : 0;
        newest_lines_.assign(16 * length_, 0);
        delivered_lines_.assign(16 * length_, 0);
        fresh_ = false;
        std::uint8_t storage[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_pod* params[1];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
        pw_stream_update_params(stream_, params, 1);
    }

    // On the loop thread: reads the lines of the newest frame with an image and gives every
    // buffer back.
    void on_process() {
        pw_buffer* newest = nullptr;
        while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream_)) {
            if (newest) pw_stream_queue_buffer(stream_, newest);
            newest = buffer;
        }
        if (!newest) return;
        const spa_buffer* b = newest->buffer;
        // A cursor-only or empty update has no image.
        if (placement_ && b->n_datas > 0 && b->datas[0].data && b->datas[0].chunk->size > 0 &&
            !(b->datas[0].chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) && read_lines(b->datas[0]))
            fresh_ = true;
        pw_stream_queue_buffer(stream_, newest);
    }

    // Pixel i of line k goes to newest_lines_ at 4 * (k * length + i), blue first. The
    // placement counts rows 4 x width bytes apart; the buffer's rows may be padded.
    bool read_lines(const spa_data& data) {
        const std::int64_t row = 4 * static_cast<std::int64_t>(width_);
        const std::int64_t stride = data.chunk->stride > 0 ? data.chunk->stride : row;
        if (stride < row || data.chunk->offset >= data.maxsize) return false;
        const auto* base = static_cast<const std::uint8_t*>(data.data) + data.chunk->offset;
        const std::int64_t size = std::min<std::int64_t>(data.chunk->size, data.maxsize - data.chunk->offset);
        const auto at = [&](std::int64_t byte) { return byte / row * stride + byte % row; };
        const auto& placement = *placement_;
        const auto n = placement.length;
        for (std::size_t k = 0; k < 4; ++k) {
            const auto [first, step] = placement.lines[k];
            const std::int64_t last = first + (n - 1) * step;
            if (std::min(first, last) < 0 || at(std::max(first, last) + 3) >= size) return false;
            std::uint8_t* out = newest_lines_.data() + 4 * n * static_cast<std::int64_t>(k);
            for (std::int64_t i = 0; i < n; ++i, out += 4) {
                const std::int64_t pixel = first + i * step;
                // A pixel of the horizontal line may start mid-pixel and run over a row's end.
                for (std::int64_t c = 0; c < 3; ++c) out[c] = base[at(pixel + c)];
                if (red_first_) std::swap(out[0], out[2]);
            }
        }
        return true;
    }

    std::shared_ptr<CastSession> session_;
    std::uint32_t node_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook core_listener_{}, registry_listener_{}, stream_listener_{};
    // Under the loop's lock: written on the loop thread, read by next_frame.
    std::uint32_t width_ = 0;
    bool red_first_ = false;
    std::optional<LinesPlacement> placement_;
    std::size_t length_ = 0;
    std::vector<std::uint8_t> newest_lines_;
    bool fresh_ = false;
    bool started_ = false;  // the stream has been streaming
    bool lost_ = false;
    // The screen source's thread only (swapped with newest_lines_ under the lock).
    std::vector<std::uint8_t> delivered_lines_;
    std::chrono::steady_clock::time_point connected_at_;
};

// The portal's session is made at the first need (listing the displays asks the user
// once), kept while a capture uses it, and made anew when the portal has closed it.
class PortalDisplayServer final : public DisplayServer {
public:
    rt::Result<std::vector<DisplayInfo>> list_displays() override {
        auto session = current_session();
        if (!session) return session.error();
        std::vector<DisplayInfo> displays;
        for (const auto& stream : (*session)->streams()) displays.push_back(stream.display);
        return displays;
    }

    rt::Result<std::unique_ptr<DesktopCapturer>> open_capturer(const DisplayInfo& display) override {
        auto session = current_session();
        if (!session) return session.error();
        const auto& streams = (*session)->streams();
        // The same monitor in a new session is found by its name (the streams' order).
        auto stream = std::find_if(streams.begin(), streams.end(),
                                   [&](const CastStream& s) { return s.display.name == display.name; });
        if (stream == streams.end()) stream = streams.begin();
        auto capturer = std::make_unique<PortalCapturer>(*session, stream->node);
        if (auto opened = capturer->open(); !opened) return opened.error();
        {
            std::lock_guard guard(lock_);
            listed_.reset();  // from now on the capture keeps the session
        }
        return std::unique_ptr<DesktopCapturer>(std::move(capturer));
    }

private:
    rt::Result<std::shared_ptr<CastSession>> current_session() {
        std::lock_guard guard(lock_);
        if (auto live = in_use_.lock(); live && live->alive()) return live;
        if (listed_ && listed_->alive()) return listed_;
        auto opened = CastSession::open();
        if (!opened) return opened.error();
        listed_ = *opened;
        in_use_ = listed_;
        return listed_;
    }

    std::mutex lock_;  // guards the two below; held while a session is made, so that only one is
    std::weak_ptr<CastSession> in_use_;
    std::shared_ptr<CastSession> listed_;  // made for a listing, until a capture takes it over
};

}  // namespace

std::shared_ptr<DisplayServer> make_portal_display_server() { return std::make_shared<PortalDisplayServer>(); }

}  // namespace screen
