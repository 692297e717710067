#include "platform/freedesktop/NotificationLayout.h"

#include "platform/TextWrap.h"

namespace platform::NotificationLayout {

std::optional<NotificationBox> fixedBoxOf(const std::string& serverName) {
    // 300 px less padding and border is 286 px: 35 cells of monospace 10 (8 px), one kept
    // spare. 100 px holds the bold title and four lines to the last pixel, where the box is
    // cut; three leave room for a font a little taller, and four are used only when three
    // would need more pieces than the five it shows at once.
    if (serverName == "mako")
        return NotificationBox{34, 3, 4, 5, true};
    return std::nullopt;
}

namespace {

std::vector<NotificationPiece> layOut(const NotificationBox& box, const std::string& summary,
                                      const std::string& body, bool paragraphsApart) {
    std::vector<NotificationPiece> out;
    std::vector<std::string> lines;
    auto flush = [&] {
        while (!lines.empty() && lines.back().empty())
            lines.pop_back();
        if (lines.empty())
            return;
        std::string text;
        for (size_t i = 0; i < lines.size(); ++i)
            text += (i ? "\n" : "") + lines[i];
        out.push_back(NotificationPiece{summary, text});
        lines.clear();
    };
    // A paragraph that would not fit below the one before starts a piece of its own, when
    // the pieces are few enough for that.
    size_t from = 0;
    while (from <= body.size()) {
        size_t to = body.find("\n\n", from);
        if (to == std::string::npos)
            to = body.size();
        const std::vector<std::string> paragraph =
            TextWrap::wrap(std::string_view(body).substr(from, to - from), box.columns);
        if (paragraphsApart && !lines.empty() &&
            lines.size() + 1 + paragraph.size() > box.bodyLines)
            flush();
        if (!lines.empty())
            lines.emplace_back();
        for (const std::string& line : paragraph) {
            lines.push_back(line);
            if (lines.size() == box.bodyLines)
                flush();
        }
        from = to + 2;
    }
    flush();
    if (out.empty())
        out.push_back(NotificationPiece{summary, std::string()});
    return out;
}

}  // namespace

std::vector<NotificationPiece> pieces(const std::optional<NotificationBox>& box,
                                      const std::string& summary, const std::string& body) {
    if (!box || box->bodyLines == 0)
        return {NotificationPiece{summary, body}};
    std::vector<NotificationPiece> apart = layOut(*box, summary, body, true);
    if (apart.size() <= box->shownAtOnce)
        return apart;
    std::vector<NotificationPiece> dense = layOut(*box, summary, body, false);
    if (dense.size() <= box->shownAtOnce || box->fullLines <= box->bodyLines)
        return dense;
    NotificationBox full = *box;
    full.bodyLines = box->fullLines;
    return layOut(full, summary, body, false);
}

}  // namespace platform::NotificationLayout
