/*
 * Holds the fixed preset table, built on the first call and shared by reference afterwards. Menu
 * code uses a preset's position as identifier and tag, so reordering entries changes which index
 * selects which size.
 */
#include "main/DisplayPreset.h"

const std::vector<DisplayPreset>& DisplayPreset::standardPresets() {
    static const std::vector<DisplayPreset> presets = {
        {"开启虚拟屏幕 · 1400×1000 (平板/折叠屏 HiDPI)",
         "Enable Virtual Display · 1400×1000 (Tablet/Fold HiDPI)", 1400, 1000},
        {"开启虚拟屏幕 · 1440×900 (16:10 桌面 HiDPI)",
         "Enable Virtual Display · 1440×900 (16:10 HiDPI)", 1440, 900},
        {"开启虚拟屏幕 · 1280×720 (16:9 横屏 HiDPI)",
         "Enable Virtual Display · 1280×720 (16:9 HiDPI)", 1280, 720},
        {"开启虚拟屏幕 · 1280×592 (手机宽屏 HiDPI)",
         "Enable Virtual Display · 1280×592 (Phone Wide HiDPI)", 1280, 592},
    };
    return presets;
}
