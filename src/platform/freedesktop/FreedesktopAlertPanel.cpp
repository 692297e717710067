/*
 * Shows an alert as a desktop notification and turns the server's reply into a button number.
 * runModal fills a shared Pending and posts work to the bus thread, which subscribes to the
 * server's signals, asks for its capabilities and then sends Notify. From there the callbacks
 * record an answer in Pending under its mutex, while runModal keeps running main-queue work and
 * polls for it. Each asynchronous call and subscription holds its own heap-allocated Box, so
 * Pending outlives whichever side finishes first.
 */
#include "platform/freedesktop/FreedesktopAlertPanel.h"

#include <optional>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Mutex.h"

namespace platform {
namespace {

constexpr const char* serverName = "org.freedesktop.Notifications";
constexpr const char* serverPath = "/org/freedesktop/Notifications";

// One alert on its way; the answer is written on the bus thread and read on the main one.
struct Pending {
    Mutex mutex;
    std::optional<long> answer QVD_GUARDED_BY(mutex);
    // Stays 0 until the reply to Notify arrives, so 0 means there is nothing on screen that could
    // be matched or closed yet.
    uint32_t id QVD_GUARDED_BY(mutex) = 0;

    // Bus thread only.
    GDBusConnection* connection = nullptr;
    guint actionSubscription = 0;
    guint closedSubscription = 0;
    // This and the plain fields below are filled in by runModal before it posts to the bus thread
    // and are not changed afterwards, which is why they need no lock.
    std::vector<std::string> buttons;
    long lastAnswer = alertFirstButtonReturn;
    std::string summary;
    std::string body;
    std::string applicationName;
    bool warning = false;

    // The first answer wins. When a chosen action is followed by the notification closing, the
    // close must not turn that choice into the last button's answer.
    void answerWith(long value) {
        MutexLock lock(mutex);
        if (!answer)
            answer = value;
    }
    uint32_t shownId() {
        MutexLock lock(mutex);
        return id;
    }
    // Run on the bus thread. Dropping the subscriptions also releases the Boxes they own, which
    // would otherwise keep Pending alive. Clearing connection tells a late capabilitiesArrived
    // that the alert is over, and makes a second call do nothing.
    void unsubscribe() {
        if (connection) {
            if (actionSubscription)
                g_dbus_connection_signal_unsubscribe(connection, actionSubscription);
            if (closedSubscription)
                g_dbus_connection_signal_unsubscribe(connection, closedSubscription);
            g_object_unref(connection);
        }
        connection = nullptr;
        actionSubscription = closedSubscription = 0;
    }
};

using Box = std::shared_ptr<Pending>;

// Deletes only the heap-held shared_ptr; Pending itself goes when the last Box does.
void freeBox(gpointer box) {
    delete static_cast<Box*>(box);
}

// Serves both subscriptions and tells them apart by signal name: ActionInvoked carries an id and
// an action key, NotificationClosed an id and a reason.
void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
              GVariant* parameters, gpointer raw) {
    Pending& pending = **static_cast<Box*>(raw);
    const uint32_t shown = pending.shownId();
    if (std::string(name) == "ActionInvoked") {
        guint32 id = 0;
        const gchar* key = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &key);
        // The signals also report other notifications, so only the id Notify returned for this
        // alert counts.
        if (id == 0 || id != shown)
            return;
        // Turns the key back into a button by rebuilding the keys notify sent. A key that matches
        // no button leaves the alert waiting.
        for (size_t i = 0; i < pending.buttons.size(); ++i) {
            if (std::to_string(alertFirstButtonReturn + static_cast<long>(i)) == key) {
                pending.answerWith(alertFirstButtonReturn + static_cast<long>(i));
                return;
            }
        }
    } else {
        guint32 id = 0, reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        // The reason is not looked at: however the notification closed, it counts as the last
        // button unless an action was recorded first.
        if (id != 0 && id == shown)
            pending.answerWith(pending.lastAnswer);
    }
}

// Receives the id the server gave the notification; until it is stored, onSignal ignores every
// signal. A failed call means no notification to wait for, so the last button is answered.
void notified(GObject* source, GAsyncResult* result, gpointer raw) {
    Box* box = static_cast<Box*>(raw);
    Pending& pending = **box;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        MutexLock lock(pending.mutex);
        pending.id = id;
    } else {
        g_error_free(error);
        pending.answerWith(pending.lastAnswer);
    }
    delete box;
}

// Sends the notification. Actions are a flat list of alternating keys and labels: buttons "Yes"
// and "No" give the key alertFirstButtonReturn, "Yes", the key alertFirstButtonReturn + 1, "No".
// Without actions the list is sent empty, still typed as "as".
void notify(const Box& pending, bool withActions, bool markup) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (withActions) {
        for (size_t i = 0; i < pending->buttons.size(); ++i) {
            const std::string key = std::to_string(alertFirstButtonReturn + static_cast<long>(i));
            g_variant_builder_add(&actions, "s", key.c_str());
            g_variant_builder_add(&actions, "s", pending->buttons[i].c_str());
        }
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // A question waits for its answer; critical urgency keeps servers from timing it out.
    g_variant_builder_add(&hints, "{sv}", "urgency",
                          g_variant_new_byte(pending->warning ? 2 : 1));
    g_variant_builder_add(&hints, "{sv}", "resident", g_variant_new_boolean(FALSE));
    std::string body = pending->body;
    // A server that reads markup would take "a < b" as the start of a tag, so it is sent as "a
    // &lt; b". Other servers would show the escape itself, so they get the plain text.
    if (markup) {
        gchar* escaped = g_markup_escape_text(body.c_str(), -1);
        body = escaped;
        g_free(escaped);
    }
    g_dbus_connection_call(
        pending->connection, serverName, serverPath, serverName, "Notify",
        g_variant_new("(susss@as@a{sv}i)", pending->applicationName.c_str(), 0u, "",
                      pending->summary.c_str(), body.c_str(), g_variant_builder_end(&actions),
                      g_variant_builder_end(&hints), 0),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &notified,
        new Box(pending));
}

void capabilitiesArrived(GObject* source, GAsyncResult* result, gpointer raw) {
    Box* box = static_cast<Box*>(raw);
    // Takes its own reference and frees the Box at once, so the early returns below have nothing
    // to release.
    Box pending = *box;
    delete box;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        // No server (or a broken one): nothing can be shown.
        g_error_free(error);
        pending->answerWith(pending->lastAnswer);
        return;
    }
    bool actions = false, markup = false;
    GVariant* list = g_variant_get_child_value(reply, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const gchar* capability = nullptr;
    // "&s" borrows the string from the list, so the list may only be released after the loop.
    while (g_variant_iter_next(&iter, "&s", &capability)) {
        actions = actions || std::string(capability) == "actions";
        markup = markup || std::string(capability) == "body-markup";
    }
    g_variant_unref(list);
    g_variant_unref(reply);
    // runModal may have ended and unsubscribed while this call was under way; a notification sent
    // now would have nobody waiting for it.
    if (!pending->connection)
        return;
    notify(pending, actions, markup);
    // Without actions the person can read it but not answer.
    if (!actions)
        pending->answerWith(pending->lastAnswer);
}

}  // namespace

long FreedesktopAlertPanel::runModal(const Alert& alert) {
    auto pending = std::make_shared<Pending>();
    for (const auto& button : alert.buttons)
        pending->buttons.push_back(button.title);
    if (pending->buttons.empty())
        pending->buttons.push_back("OK");
    // The last button stands for cancelling. With three buttons this is alertFirstButtonReturn +
    // 2; with only the default "OK" it is alertFirstButtonReturn.
    pending->lastAnswer = alertFirstButtonReturn + static_cast<long>(pending->buttons.size()) - 1;
    pending->summary = alert.messageText;
    pending->body = alert.informativeText;
    pending->applicationName = applicationName_;
    pending->warning = alert.alertStyle != AlertStyle::informational;
    const long lastAnswer = pending->lastAnswer;
    if (!bus_ || !bus_->isConnected())
        return lastAnswer;

    // The closure sits in the bus's own queue, where a strong pointer would let the bus keep
    // itself alive.
    std::weak_ptr<SessionBus> weakBus = bus_;
    const bool posted = bus_->post([pending, weakBus] {
        auto bus = weakBus.lock();
        if (!bus || !bus->connection()) {
            pending->answerWith(pending->lastAnswer);
            return;
        }
        // Holds its own reference, so the connection object stays valid for the later calls even
        // if SessionBus drops it.
        pending->connection = G_DBUS_CONNECTION(g_object_ref(bus->connection()));
        // Subscribes before anything is sent, so that no signal about the new notification can
        // come before the listener.
        pending->actionSubscription = g_dbus_connection_signal_subscribe(
            pending->connection, serverName, serverName, "ActionInvoked", serverPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &onSignal, new Box(pending), &freeBox);
        pending->closedSubscription = g_dbus_connection_signal_subscribe(
            pending->connection, serverName, serverName, "NotificationClosed", serverPath,
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &onSignal, new Box(pending), &freeBox);
        g_dbus_connection_call(pending->connection, serverName, serverPath, serverName,
                               "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
                               &capabilitiesArrived, new Box(pending));
    });
    // A stopped bus refuses work, so the closure will never run and no answer would ever come.
    if (!posted)
        return lastAnswer;

    long answer = lastAnswer;
    for (;;) {
        {
            MutexLock lock(pending->mutex);
            if (pending->answer) {
                answer = *pending->answer;
                break;
            }
            shown_.store(pending->id);
        }
        // Goes through answerWith and round the loop again instead of returning, so an answer that
        // arrived just before the abort still wins.
        if ((shouldAbort_ && shouldAbort_()) || !bus_->isConnected()) {
            pending->answerWith(lastAnswer);
            continue;
        }
        // Runs without the mutex held, since the bus thread needs it to deliver the answer.
        runMainLoopFor(0.02);
    }
    shown_.store(0);
    // Take the notification down when it was answered otherwise (abort), and stop listening.
    bus_->post([pending] {
        // The id is read here on the bus thread, so one that arrived after the loop's last look is
        // still closed.
        const uint32_t id = pending->shownId();
        if (pending->connection && id != 0) {
            g_dbus_connection_call(pending->connection, serverName, serverPath, serverName,
                                   "CloseNotification", g_variant_new("(u)", id), nullptr,
                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr,
                                   nullptr);
        }
        pending->unsubscribe();
    });
    return answer;
}

}  // namespace platform
