/*
 * Records what the default PulseAudio sink plays, by reading from that sink's monitor source.
 * PulseHost opens a short-lived connection to read the default sink's name and description, and
 * PulseOutputDevice reports that sink's channels and rate as its single config. open_loopback
 * opens a fresh connection for a PulseLoopback, which connects a corked record stream and watches
 * server and sink events. Samples travel from the connection's loop thread through on_read to the
 * caller's callback, and failures reach the error callback at most once. Library calls are made
 * with the loop locked, and teardown stops the loop thread before unregistering callbacks.
 */
#include "audio/audio_capture.hpp"

#include <pulse/pulseaudio.h>

#include <atomic>

namespace audio {
namespace {

// One connection to the server, with its own main-loop thread. Every call into the
// library is made with the loop locked; waits release the lock (pa_threaded_mainloop_wait).
class PulseConnection {
public:
    // Builds the loop and context, connects without spawning a server, starts the loop thread,
    // then waits under the lock until the context is READY or has gone bad. Any early return
    // destroys the partly built connection, which the destructor handles because running_ and
    // context_ are set only once they hold.
    static rt::Result<std::unique_ptr<PulseConnection>> open() {
        auto connection = std::make_unique<PulseConnection>();
        if (!connection->loop_) return rt::Error{"cannot create the audio main loop"};
        pa_threaded_mainloop_set_name(connection->loop_, "qv-pulse");
        auto* api = pa_threaded_mainloop_get_api(connection->loop_);
        connection->context_ = pa_context_new(api, "qv-driver");
        if (!connection->context_) return rt::Error{"cannot create an audio context"};
        // The state callback only signals the loop, which wakes the wait below on every state
        // change.
        pa_context_set_state_callback(connection->context_, &PulseConnection::signal_loop, connection->loop_);
        if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return rt::Error{pa_strerror(pa_context_errno(connection->context_))};
        if (pa_threaded_mainloop_start(connection->loop_) < 0) return rt::Error{"cannot start the audio main loop"};
        // Set only after the thread starts, so stop_loop never stops a loop that was never
        // started.
        connection->running_ = true;
        // pa_threaded_mainloop_wait requires the lock and releases it while it blocks.
        Lock lock(*connection);
        for (;;) {
            auto state = pa_context_get_state(connection->context_);
            if (state == PA_CONTEXT_READY) break;
            // A failed or terminated context ends the wait with the context's error instead of
            // blocking forever.
            if (!PA_CONTEXT_IS_GOOD(state)) return rt::Error{pa_strerror(pa_context_errno(connection->context_))};
            pa_threaded_mainloop_wait(connection->loop_);
        }
        return connection;
    }

    // The loop thread is joined first, so no callback can run while the context is torn down.
    ~PulseConnection() {
        stop_loop();
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    // Joins the loop thread: no callback runs after it, so what follows needs no lock.
    // Not from a callback.
    void stop_loop() {
        // Clearing running_ makes a second call a no-op; PulseLoopback's destructor calls this,
        // then this connection's destructor calls it again.
        if (running_) pa_threaded_mainloop_stop(loop_);
        running_ = false;
    }

    struct Lock {
        explicit Lock(PulseConnection& c) : loop(c.loop_) { pa_threaded_mainloop_lock(loop); }
        ~Lock() { pa_threaded_mainloop_unlock(loop); }
        pa_threaded_mainloop* loop;
    };

    // Runs an operation to its end; call with the loop locked.
    void wait_for(pa_operation* operation) {
        // A null operation, a request that could not be issued, is skipped.
        if (!operation) return;
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(operation);
    }

    // Used as a context state callback, whose userdata is the loop itself.
    static void signal_loop(pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // loop_ may be null when creation fails; open checks it before anything else uses it.
    PulseConnection() : loop_(pa_threaded_mainloop_new()) {}
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

private:
    pa_threaded_mainloop* loop_;
    pa_context* context_ = nullptr;
    bool running_ = false;
};

// monitor names the source that records what the sink plays and stays empty when the sink reports
// none; index stays PA_INVALID_INDEX until filled.
struct SinkDescription {
    std::string name, monitor;
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
};

// Call with the loop locked. query can live on the stack because wait_for blocks until the reply
// has been handled; the result is empty when the server has no default sink.
std::string default_sink_name(PulseConnection& connection) {
    struct Query {
        PulseConnection* connection;
        std::string name;
    } query{&connection, {}};
    connection.wait_for(pa_context_get_server_info(
        connection.context(),
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* q = static_cast<Query*>(data);
            if (info && info->default_sink_name) q->name = info->default_sink_name;
            pa_threaded_mainloop_signal(q->connection->loop(), 0);
        },
        &query));
    return query.name;
}

// Call with the loop locked; nullopt when no sink has that name.
std::optional<SinkDescription> describe_sink(PulseConnection& connection, const std::string& name) {
    struct Query {
        PulseConnection* connection;
        std::optional<SinkDescription> sink;
    } query{&connection, std::nullopt};
    connection.wait_for(pa_context_get_sink_info_by_name(
        connection.context(), name.c_str(),
        [](pa_context*, const pa_sink_info* info, int, void* data) {
            auto* q = static_cast<Query*>(data);
            if (info) {
                q->sink = SinkDescription{info->name, info->monitor_source_name ? info->monitor_source_name : "",
                                          info->index, info->sample_spec.channels, info->sample_spec.rate};
            }
            pa_threaded_mainloop_signal(q->connection->loop(), 0);
        },
        &query));
    return query.sink;
}

// A record stream on the monitor of one sink. It fails (once) when the stream fails,
// when the sink goes away, or when another sink becomes the default.
class PulseLoopback final : public CaptureStream {
public:
    // Takes ownership of the connection, so the stream's loop thread lives and dies with this
    // object.
    PulseLoopback(std::unique_ptr<PulseConnection> connection, SinkDescription sink, SamplesCallback on_samples,
                  StreamErrorCallback on_error)
        : connection_(std::move(connection)),
          sink_(std::move(sink)),
          on_samples_(std::move(on_samples)),
          on_error_(std::move(on_error)) {}

    // The loop thread stops first: a server event or a reply landing during the teardown would
    // otherwise reach callbacks whose `this` is half destroyed.
    ~PulseLoopback() override {
        connection_->stop_loop();
        pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
        if (stream_) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
    }

    // Holds the loop lock for the whole setup. The stream starts corked, so on_samples gets
    // nothing until play uncorks it.
    rt::Result<void> connect(std::uint16_t channels, std::uint32_t rate) {
        PulseConnection::Lock lock(*connection_);
        // 32-bit little-endian floats at the caller's rate; the channel count is narrowed to 8
        // bits.
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, rate, static_cast<std::uint8_t>(channels)};
        stream_ = pa_stream_new(connection_->context(), "loopback", &format, nullptr);
        if (!stream_) return rt::Error{pa_strerror(pa_context_errno(connection_->context()))};
        pa_stream_set_state_callback(stream_, &PulseLoopback::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseLoopback::on_read, this);
        pa_buffer_attr buffering{};
        // The all-ones value leaves the maximum buffer length to the server.
        buffering.maxlength = static_cast<std::uint32_t>(-1);
        // Buffers of about one analysis period: the bars move every 30 ms anyway, and
        // fewer wake-ups keep the capture cheap.
        buffering.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(25'000, &format));
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
        // Records from the sink's monitor by name; an empty monitor name is passed as given.
        if (pa_stream_connect_record(stream_, sink_.monitor.c_str(), &buffering, flags) < 0)
            return rt::Error{pa_strerror(pa_context_errno(connection_->context()))};
        for (;;) {
            auto state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) return rt::Error{pa_strerror(pa_context_errno(connection_->context()))};
            pa_threaded_mainloop_wait(connection_->loop());
        }
        // The handler is registered before subscribing, so no event falls between the two.
        pa_context_set_subscribe_callback(connection_->context(), &PulseLoopback::on_server_event, this);
        connection_->wait_for(pa_context_subscribe(
            connection_->context(),
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
            [](pa_context*, int, void* loop) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
            },
            connection_->loop()));
        // A default that changed between reading it and subscribing would go unnoticed: look once
        // more, as a server event does.
        on_server_event(
            connection_->context(),
            static_cast<pa_subscription_event_type_t>(PA_SUBSCRIPTION_EVENT_SERVER | PA_SUBSCRIPTION_EVENT_CHANGE),
            PA_INVALID_INDEX, this);
        return {};
    }

    // Uncorks the stream and blocks until the server replies; the reply's success flag is not
    // read.
    rt::Result<void> play() override {
        PulseConnection::Lock lock(*connection_);
        connection_->wait_for(pa_stream_cork(
            stream_, 0,
            [](pa_stream*, int, void* loop) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
            },
            connection_->loop()));
        return {};
    }

private:
    // The atomic exchange lets only the first failure through: a removed sink can raise both a
    // sink event and a stream state change, and only one report reaches on_error_.
    void fail(std::string text) {
        if (failed_.exchange(true)) return;
        on_error_(std::move(text));
    }

    // Also wakes connect's wait for READY, which sleeps on the same loop.
    static void on_state(pa_stream* stream, void* self) {
        auto* loopback = static_cast<PulseLoopback*>(self);
        auto state = pa_stream_get_state(stream);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
            loopback->fail(std::string("capture stream ended: ") +
                           pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
        pa_threaded_mainloop_signal(loopback->connection_->loop(), 0);
    }

    // Drains every readable fragment. A null pointer with a nonzero size is a hole and is dropped
    // without being passed on, and a zero size ends the loop. Each sample is one float, so 9600
    // bytes arrive as 2400 samples, 1200 stereo frames.
    static void on_read(pa_stream* stream, std::size_t, void* self) {
        auto* loopback = static_cast<PulseLoopback*>(self);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0) {
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            if (data) loopback->on_samples_({static_cast<const float*>(data), bytes / sizeof(float)});
            pa_stream_drop(stream);
        }
    }

    // Runs on the loop thread, or on connect's thread with the lock held. A server event triggers
    // an asynchronous default-sink query whose operation is released at once, because the callback
    // cannot wait on its own loop.
    static void on_server_event(pa_context* context, pa_subscription_event_type_t event, std::uint32_t index,
                                void* self) {
        auto* loopback = static_cast<PulseLoopback*>(self);
        const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK && type == PA_SUBSCRIPTION_EVENT_REMOVE &&
            index == loopback->sink_.index) {
            loopback->fail("the output device was removed");
        } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            pa_operation_unref(pa_context_get_server_info(
                context,
                [](pa_context*, const pa_server_info* info, void* self) {
                    auto* loopback = static_cast<PulseLoopback*>(self);
                    // A server reply without a default sink name is not treated as a change.
                    if (info && info->default_sink_name && loopback->sink_.name != info->default_sink_name)
                        loopback->fail("the default output device changed");
                },
                loopback));
        }
    }

    std::unique_ptr<PulseConnection> connection_;
    SinkDescription sink_;
    SamplesCallback on_samples_;
    StreamErrorCallback on_error_;
    pa_stream* stream_ = nullptr;
    std::atomic<bool> failed_ = false;
};

// Offers one config whose minimum and maximum rate are both the sink's own rate.
class PulseOutputDevice final : public OutputDevice {
public:
    explicit PulseOutputDevice(SinkDescription sink) : sink_(std::move(sink)) {}

    rt::Result<std::vector<ConfigRange>> supported_output_configs() override {
        return std::vector<ConfigRange>{{sink_.channels, sink_.rate, sink_.rate}};
    }

    // Each loopback gets its own connection, separate from the one PulseHost used for its query.
    rt::Result<std::unique_ptr<CaptureStream>> open_loopback(std::uint16_t channels, std::uint32_t rate,
                                                             SamplesCallback on_samples,
                                                             StreamErrorCallback on_error) override {
        auto connection = PulseConnection::open();
        if (!connection) return connection.error();
        auto loopback =
            std::make_unique<PulseLoopback>(std::move(*connection), sink_, std::move(on_samples), std::move(on_error));
        auto connected = loopback->connect(channels, rate);
        if (!connected) return connected.error();
        return std::unique_ptr<CaptureStream>(std::move(loopback));
    }

private:
    SinkDescription sink_;
};

class PulseHost final : public AudioHost {
public:
    // The query connection is destroyed on return; nullptr means no server, no default sink, or a
    // default sink that could not be described.
    std::unique_ptr<OutputDevice> default_output_device() override {
        auto connection = PulseConnection::open();
        if (!connection) return nullptr;  // no server: no default output device
        // Declared after the connection, so the loop is unlocked before the connection frees it.
        PulseConnection::Lock lock(**connection);
        auto name = default_sink_name(**connection);
        if (name.empty()) return nullptr;
        auto sink = describe_sink(**connection, name);
        if (!sink) return nullptr;
        return std::make_unique<PulseOutputDevice>(std::move(*sink));
    }
};

}  // namespace

// Each call returns a new host; every device query opens its own connection.
std::shared_ptr<AudioHost> make_pulse_host() { return std::make_shared<PulseHost>(); }

}  // namespace audio
