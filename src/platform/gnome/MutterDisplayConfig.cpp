/*
 * Reads mutter's monitor state and applies a new layout, each through one blocking call on a
 * shared bus connection. Read before applying: apply() needs the serial that came with the state.
 */
#include "platform/gnome/MutterDisplayConfig.h"

namespace platform {

std::optional<MutterDisplayState> MutterDisplayConfig::currentState(std::string* error) const {
    GVariant* reply = connection_->call(
        mutterDisplayConfigName, mutterDisplayConfigPath, mutterDisplayConfigName,
        "GetCurrentState", nullptr, nullptr, timeout_, error);
    if (!reply)
        return std::nullopt;
    auto state = MutterDisplayState::fromReply(reply);
    g_variant_unref(reply);
    // call() sets the error only when the call itself fails; a reply of another shape needs its
    // own text.
    if (!state && error)
        *error = "unexpected GetCurrentState reply";
    return state;
}

bool MutterDisplayConfig::apply(const MutterMonitorsConfig& config, uint32_t serial,
                                MutterConfigMethod method, std::string* error) const {
    GVariant* reply = connection_->call(mutterDisplayConfigName, mutterDisplayConfigPath,
                                        mutterDisplayConfigName, "ApplyMonitorsConfig",
                                        config.parameters(serial, method), nullptr, timeout_,
                                        error);
    if (!reply)
        return false;
    // The reply's content is not used: its arrival alone means success.
    g_variant_unref(reply);
    return true;
}

}  // namespace platform
