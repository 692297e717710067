// The pure parts of the desktop item: the swaynag command lines and the icons we draw.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/freedesktop/StatusIconPixmaps.h"
#include "platform/freedesktop/SwaynagMenuPresenter.h"

namespace {

using platform::StatusIconPixmaps;
using platform::SwaynagMenuPresenter;

TEST(SwaynagMenuPresenterTest, ALabelNeverReachesTheShell) {
    // A title with shell syntax is an argument of its own; the action is fixed digits.
    const std::string hostile = "Notice: $(touch /tmp/x); `id` && rm -rf ~";
    auto live = SwaynagMenuPresenter::arguments({hostile, 42});
    auto it = std::find(live.begin(), live.end(), "--button-dismiss-no-terminal");
    ASSERT_NE(it, live.end());
    ASSERT_GE(live.end() - it, 3);
    EXPECT_EQ(*(it + 1), hostile);
    EXPECT_EQ(*(it + 2), "echo qvd-menu 42");
    // A line that cannot be chosen is a dimmed button that does nothing.
    auto dimmed = SwaynagMenuPresenter::arguments({hostile, std::nullopt});
    it = std::find(dimmed.begin(), dimmed.end(), "--button-no-terminal");
    ASSERT_NE(it, dimmed.end());
    EXPECT_EQ(*(it + 2), "true");
    EXPECT_NE(std::find(dimmed.begin(), dimmed.end(), "8a8a8a"), dimmed.end());
}

TEST(SwaynagMenuPresenterTest, OnlyItsOwnLinesNameAnEntry) {
    const std::vector<std::pair<std::string, std::optional<int32_t>>> cases{
        {"qvd-menu 7", 7},
        {"qvd-menu 123456", 123456},
        {"qvd-menu ", std::nullopt},
        {"qvd-menu -1", std::nullopt},
        {"qvd-menu 7x", std::nullopt},
        {"qvd-menu 99999999999", std::nullopt},
        {"something else", std::nullopt},
        {" qvd-menu 7", std::nullopt},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(SwaynagMenuPresenter::parseChoice(line), expected);
    }
}

TEST(StatusIconPixmapsTest, DrawsBothSymbolsAtEverySizeAndDimsTheDisabledLook) {
    EXPECT_TRUE(StatusIconPixmaps::draw("display.3", false).empty());
    for (const char* symbol : {"display", "display.2"}) {
        SCOPED_TRACE(symbol);
        const auto normal = StatusIconPixmaps::draw(symbol, false);
        const auto dimmed = StatusIconPixmaps::draw(symbol, true);
        ASSERT_EQ(normal.size(), StatusIconPixmaps::sizes().size());
        for (size_t i = 0; i < normal.size(); ++i) {
            const int size = StatusIconPixmaps::sizes()[i];
            EXPECT_EQ(normal[i].width, size);
            EXPECT_EQ(normal[i].height, size);
            ASSERT_EQ(normal[i].argb.size(), static_cast<size_t>(size * size * 4));
            // Network byte order: alpha first. Some pixels opaque and light, corners clear.
            int lit = 0;
            uint8_t maxAlphaDimmed = 0;
            for (size_t p = 0; p < normal[i].argb.size(); p += 4) {
                if (normal[i].argb[p] == 255 && normal[i].argb[p + 1] > 200)
                    ++lit;
                maxAlphaDimmed = std::max(maxAlphaDimmed, dimmed[i].argb[p]);
            }
            EXPECT_GT(lit, size / 2);
            EXPECT_EQ(normal[i].argb[0], 0);
            EXPECT_LT(maxAlphaDimmed, 128);
        }
    }
    EXPECT_NE(StatusIconPixmaps::draw("display", false), StatusIconPixmaps::draw("display.2", false));
}

}  // namespace
