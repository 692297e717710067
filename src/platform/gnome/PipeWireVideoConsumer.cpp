/*
 * Holds one PipeWire input stream on a node so that the producer settles on the size offered here,
 * and gives the frames back unread. connect() creates the stream with a first offer, offer()
 * replaces it, and waitNegotiated() sleeps on the thread loop until the agreed size equals the
 * last offer. The callbacks in Hook record the agreed format or the end of the stream, then signal
 * the loop so that a waiter looks again.
 */
#include "platform/gnome/PipeWireVideoConsumer.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <ctime>

namespace platform {

struct PipeWireVideoConsumer::Hook {
    spa_hook stream{};

    static void stateChanged(void* data, pw_stream_state, pw_stream_state state,
                             const char* error) {
        auto* self = static_cast<PipeWireVideoConsumer*>(data);
        // Falling back to unconnected ends the stream just as an error does. The first end is
        // final: later state changes alter neither ended_ nor endReason_.
        if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
            if (!self->ended_) {
                self->ended_ = true;
                self->endReason_ = error ? error : "unconnected";
            }
        }
        // Signalled on every state change, also harmless ones, because waitNegotiated() checks its
        // own conditions after each wake-up.
        pw_thread_loop_signal(self->connection_->loop(), false);
    }

    static void paramChanged(void* data, uint32_t id, const spa_pod* param) {
        auto* self = static_cast<PipeWireVideoConsumer*>(data);
        // A null Format parameter means the format was cleared. It is ignored, so negotiated_
        // keeps the last agreed value.
        if (id != SPA_PARAM_Format || param == nullptr)
            return;
        uint32_t mediaType = 0, mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
            mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
            return;
        }
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0)
            return;
        VideoFormat format;
        format.width = info.size.width;
        format.height = info.size.height;
        // Whole division drops the fraction: 60000/1001 becomes 59. A zero denominator gives 0
        // instead of dividing by zero.
        format.maxRate = info.max_framerate.denom ? info.max_framerate.num / info.max_framerate.denom
                                                  : 0;
        self->negotiated_ = format;
        pw_thread_loop_signal(self->connection_->loop(), false);
    }

    static void process(void* data) {
        auto* self = static_cast<PipeWireVideoConsumer*>(data);
        // Straight back: the frames are not ours to keep.
        while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_)) {
            pw_stream_queue_buffer(self->stream_, buffer);
            // Atomic because frames() reads the count without the loop's lock.
            self->frames_.fetch_add(1);
        }
    }

    static const pw_stream_events* events() {
        // PipeWire keeps the pointer to this table as long as the listener is installed, so the
        // table must outlive every stream. It is built once, on first use.
        static const pw_stream_events e = [] {
            pw_stream_events built{};
            built.version = PW_VERSION_STREAM_EVENTS;
            built.state_changed = &Hook::stateChanged;
            built.param_changed = &Hook::paramChanged;
            built.process = &Hook::process;
            return built;
        }();
        return &e;
    }
};

namespace {

// The one format offered: BGRx of exactly this size, any rate up to maxRate.
const spa_pod* buildFormat(spa_pod_builder* b, const VideoFormat& format) {
    const spa_rectangle size = SPA_RECTANGLE(format.width, format.height);
    // A framerate of 0/1 stands for a variable rate; the real limit is carried by maxFramerate
    // below.
    const spa_fraction none = SPA_FRACTION(0, 1);
    // A maxRate of 0 is raised to 1, otherwise the upper end of the range would lie below its
    // lower end of 1/1.
    const spa_fraction rate = SPA_FRACTION(format.maxRate ? format.maxRate : 1, 1);
    const spa_fraction lowest = SPA_FRACTION(1, 1);
    spa_pod_frame frame{};
    spa_pod_builder_push_object(b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(b, SPA_MEDIA_SUBTYPE_raw);
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_id(b, SPA_VIDEO_FORMAT_BGRx);
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_rectangle(b, size.width, size.height);
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_fraction(b, none.num, none.denom);
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_maxFramerate, 0);
    spa_pod_frame choice{};
    // A range choice lists the preferred value, then the minimum, then the maximum. With maxRate
    // 60 that is 60/1, 1/1, 60/1.
    spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_fraction(b, rate.num, rate.denom);
    spa_pod_builder_fraction(b, lowest.num, lowest.denom);
    spa_pod_builder_fraction(b, rate.num, rate.denom);
    spa_pod_builder_pop(b, &choice);
    // The pod lies in the builder's buffer, so the caller must keep that buffer alive until
    // PipeWire has been given the pod.
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &frame));
}

}  // namespace

PipeWireVideoConsumer::PipeWireVideoConsumer(std::shared_ptr<PipeWireConnection> connection)
    : connection_(std::move(connection)), hook_(std::make_unique<Hook>()) {}

std::unique_ptr<PipeWireVideoConsumer> PipeWireVideoConsumer::connect(
    std::shared_ptr<PipeWireConnection> connection, uint32_t node, const VideoFormat& format,
    std::string* error) {
    auto fail = [error](const char* why) {
        if (error)
            *error = why;
        return nullptr;
    };
    if (!connection || !connection->healthy())
        return fail("pipewire_unavailable");
    // Declared before the lock, so a failed return releases the lock first and then runs the
    // destructor, which takes it again and removes a stream already made.
    std::unique_ptr<PipeWireVideoConsumer> self(new PipeWireVideoConsumer(connection));
    PipeWireConnection::Lock lock(*connection);
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                             "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr);
    // The stream takes over props, which must not be freed here.
    self->stream_ = pw_stream_new(connection->core(), "qvd-virtual-monitor", props);
    if (!self->stream_)
        return fail("pipewire_stream_failed");
    // Listening starts before the connect, so that the first state and format events are not
    // missed.
    pw_stream_add_listener(self->stream_, &self->hook_->stream, Hook::events(), self.get());
    self->offered_ = format;
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[] = {buildFormat(&b, format)};
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                    PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_DONT_RECONNECT);
    if (pw_stream_connect(self->stream_, PW_DIRECTION_INPUT, node, flags, params, 1) < 0)
        return fail("pipewire_stream_failed");
    return self;
}

PipeWireVideoConsumer::~PipeWireVideoConsumer() {
    if (!stream_)
        return;
    // connection_ is still held here, which keeps the loop alive until the stream is gone.
    PipeWireConnection::Lock lock(*connection_);
    // Removed before the destroy, so state changes caused by tearing down the stream no longer
    // call into this object.
    spa_hook_remove(&hook_->stream);
    pw_stream_destroy(stream_);
}

// The caller must hold the loop's lock.
bool PipeWireVideoConsumer::updateParamsLocked(const VideoFormat& format) {
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[] = {buildFormat(&b, format)};
    // Set even if the update fails. From here an agreement on the old size no longer satisfies
    // waitNegotiated(); an offer that changes only the rate is satisfied at once by the earlier
    // agreement.
    offered_ = format;
    return pw_stream_update_params(stream_, params, 1) >= 0;
}

bool PipeWireVideoConsumer::offer(const VideoFormat& format) {
    PipeWireConnection::Lock lock(*connection_);
    if (ended_)
        return false;
    return updateParamsLocked(format);
}

bool PipeWireVideoConsumer::waitNegotiated(std::chrono::milliseconds timeout, std::string* error) {
    PipeWireConnection::Lock lock(*connection_);
    timespec deadline{};
    // The deadline is absolute and computed once, so unrelated signals cannot stretch the wait.
    pw_thread_loop_get_time(connection_->loop(), &deadline,
                            std::chrono::nanoseconds(timeout).count());
    auto taken = [this] {
        return negotiated_ && negotiated_->width == offered_.width &&
               negotiated_->height == offered_.height;
    };
    while (!taken() && !ended_ && connection_->healthy()) {
        if (pw_thread_loop_timed_wait_full(connection_->loop(), &deadline) != 0)
            break;
    }
    // Checked again after a timeout, so an agreement that came in at the last moment still counts.
    // An ended stream fails even if its size had matched.
    if (taken() && !ended_)
        return true;
    if (error)
        *error = ended_ || !connection_->healthy() ? "stream_negotiation_failed"
                                                   : "stream_negotiation_timeout";
    return false;
}

std::optional<VideoFormat> PipeWireVideoConsumer::negotiated() {
    PipeWireConnection::Lock lock(*connection_);
    return negotiated_;
}

bool PipeWireVideoConsumer::ended() {
    PipeWireConnection::Lock lock(*connection_);
    // A lost connection counts as an end even though no callback has set ended_.
    return ended_ || !connection_->healthy();
}

}  // namespace platform
