#pragma once

// How one alert's title and text are laid out as notifications for the server that shows
// them. Most servers grow their box or let it be expanded, so the alert is one
// notification as written. A server with a small fixed box (mako: 300 by 100 pixels,
// monospace 10, by default) cuts what does not fit, so there the text is broken into lines
// that fit its width, and the lines into notifications of as many lines as its height
// holds, each under the alert's title, in reading order from the top (mako shows the
// newest on top, so it is sent the last piece first).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct NotificationPiece {
    std::string summary;
    std::string body;

    bool operator==(const NotificationPiece&) const = default;
};

struct NotificationBox {
    size_t columns = 0;    // characters of the body font per line
    size_t bodyLines = 0;  // body lines below the title, with room to spare
    size_t fullLines = 0;  // as many as fit at all
    size_t shownAtOnce = 0;
    bool newestOnTop = false;
};

namespace NotificationLayout {

// The box of a server known to cut, by its GetServerInformation name.
std::optional<NotificationBox> fixedBoxOf(const std::string& serverName);
// The pieces, in reading order.
std::vector<NotificationPiece> pieces(const std::optional<NotificationBox>& box,
                                      const std::string& summary, const std::string& body);

}  // namespace NotificationLayout
}  // namespace platform
