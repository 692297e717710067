#pragma once

// A video consumer of one PipeWire node: the stream that gives a virtual monitor its size.
// It offers exactly one format (BGRx, the size fixed, framerate 0/1 and a maximum rate up to
// `maxRate`), so the producer either takes that size or fails to negotiate; resize() offers
// a new one on the same stream. Buffers are handed back as soon as they come, so the
// producer is never held up by us. Every wait is bounded: a producer that cannot take a size
// may leave a consumer without an answer for a long time.
//
// Events run on the connection's loop thread; the public calls take the loop's lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/gnome/PipeWireConnection.h"

struct pw_stream;

namespace platform {

struct VideoFormat {
    uint32_t width = 0;
    uint32_t height = 0;
    // Whole frames per second, at least 1.
    uint32_t maxRate = 60;
    bool operator==(const VideoFormat&) const = default;
};

class PipeWireVideoConsumer {
  public:
    // Connects to `node`; null with a reason when the stream cannot be made.
    static std::unique_ptr<PipeWireVideoConsumer> connect(
        std::shared_ptr<PipeWireConnection> connection, uint32_t node, const VideoFormat& format,
        std::string* error);
    ~PipeWireVideoConsumer();
    PipeWireVideoConsumer(const PipeWireVideoConsumer&) = delete;
    PipeWireVideoConsumer& operator=(const PipeWireVideoConsumer&) = delete;

    // Waits until the producer has taken the format last offered; false with a reason
    // ("stream_negotiation_failed", "stream_negotiation_timeout") otherwise.
    bool waitNegotiated(std::chrono::milliseconds timeout, std::string* error);
    // Offers a new format; waitNegotiated() tells when it took.
    bool offer(const VideoFormat& format);

    // The size the producer agreed to last; nothing before the first agreement.
    std::optional<VideoFormat> negotiated();
    // The stream ended (an error, or the producer went away).
    bool ended();
    // Frames handed to us so far (any thread).
    uint64_t frames() const { return frames_.load(); }

  private:
    struct Hook;
    explicit PipeWireVideoConsumer(std::shared_ptr<PipeWireConnection> connection);
    bool updateParamsLocked(const VideoFormat& format);

    std::shared_ptr<PipeWireConnection> connection_;
    pw_stream* stream_ = nullptr;
    std::unique_ptr<Hook> hook_;
    std::atomic<uint64_t> frames_{0};

    // Loop thread, or with the loop's lock.
    VideoFormat offered_;
    std::optional<VideoFormat> negotiated_;
    bool ended_ = false;
    std::string endReason_;
};

}  // namespace platform
