/*
 * Shows an alert as one or more notifications over the session bus and waits on the main loop for
 * its answer. runModal asks server what the notification server can do, cuts the text into pieces
 * to suit it and posts the sending to the bus thread, where onSignal and notified turn signals and
 * failures into an answer. Both threads share one Pending: answer and ids under its mutex, the
 * rest left to the bus thread once posted. A last posted task closes the pieces and ends the
 * subscriptions.
 */
#include "platform/freedesktop/FreedesktopAlertPanel.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Mutex.h"
#include "platform/freedesktop/NotificationLayout.h"

namespace platform {
namespace {

constexpr const char* serverName = "org.freedesktop.Notifications";
constexpr const char* serverPath = "/org/freedesktop/Notifications";

// One alert on its way; the answer is written on the bus thread and read on the main one.
struct Pending {
    Mutex mutex;
    std::optional<long> answer QVD_GUARDED_BY(mutex);
    // The ids of its notifications, in reading order (0 until the server answered).
    std::vector<uint32_t> ids QVD_GUARDED_BY(mutex);

    // Bus thread only.
    GDBusConnection* connection = nullptr;
    // 0 means not subscribed, and unsubscribe passes over it.
    guint actionSubscription = 0;
    guint closedSubscription = 0;
    std::vector<std::string> buttons;
    long lastAnswer = alertFirstButtonReturn;
    std::vector<NotificationPiece> pieces;
    bool newestOnTop = false;
    std::string applicationName;
    bool warning = false;
    bool actions = false;
    bool markup = false;

    // The first answer stands: a close that follows a button press must not turn it into the last
    // button's answer.
    void answerWith(long value) {
        MutexLock lock(mutex);
        if (!answer)
            answer = value;
    }
    // 0 marks a piece whose reply has not come, so it never counts as a match.
    bool isOurs(uint32_t id) {
        MutexLock lock(mutex);
        return id != 0 && std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    // Answers a copy, so the caller can make bus calls without holding the mutex.
    std::vector<uint32_t> shownIds() {
        MutexLock lock(mutex);
        return ids;
    }
    // Gives back the connection reference taken in runModal. The fields are cleared, so a second
    // call does nothing.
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

// Each subscription owns a Box on the heap, which keeps Pending alive while signals can still
// arrive; this drops that share when the subscription ends.
void freeBox(gpointer box) {
    delete static_cast<Box*>(box);
}

// Serves both subscriptions and tells them apart by the signal's name. Ids that are not this
// alert's are passed over, as the server may also signal for other applications' notifications.
void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
              GVariant* parameters, gpointer raw) {
    Pending& pending = **static_cast<Box*>(raw);
    if (std::string(name) == "ActionInvoked") {
        guint32 id = 0;
        const gchar* key = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &key);
        if (!pending.isOurs(id))
            return;
        // The keys are the answer values as decimal text, the way notifyOne sent them: the second
        // button's is alertFirstButtonReturn + 1. A key that matches no button leaves the alert
        // waiting.
        for (size_t i = 0; i < pending.buttons.size(); ++i) {
            if (std::to_string(alertFirstButtonReturn + static_cast<long>(i)) == key) {
                pending.answerWith(alertFirstButtonReturn + static_cast<long>(i));
                return;
            }
        }
    } else {
        // Whatever the reason, a close counts as the last button; the reason is read because the
        // signature has it.
        guint32 id = 0, reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        if (pending.isOurs(id))
            pending.answerWith(pending.lastAnswer);
    }
}

// What one Notify call needs when its reply comes: the slot of ids to fill, and a Box that keeps
// Pending alive until then, even if runModal has already returned.
struct Sent {
    Box pending;
    size_t index;
};

void notified(GObject* source, GAsyncResult* result, gpointer raw) {
    // Takes ownership, so the Sent is freed on the failure path too.
    std::unique_ptr<Sent> sent(static_cast<Sent*>(raw));
    Pending& pending = *sent->pending;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        MutexLock lock(pending.mutex);
        // The index, not the order of the replies, decides the slot, so ids stays in reading
        // order.
        pending.ids[sent->index] = id;
    } else {
        g_error_free(error);
        // One piece that fails, by a timeout as well, ends the wait for the whole alert.
        pending.answerWith(pending.lastAnswer);
    }
}

void notifyOne(const Box& pending, size_t index) {
    const NotificationPiece& piece = pending->pieces[index];
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // The buttons go with the first piece only; a close of any piece answers.
    if (pending->actions && index == 0) {
        // The array alternates key and label, so two buttons make four strings. It stays empty for
        // a later piece or a server without actions, but is sent all the same, as the signature
        // needs it.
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
    std::string body = piece.body;
    if (pending->markup) {
        // A server with body-markup parses the body, so characters such as an ampersand must be
        // escaped to show as themselves; one without it would show the escapes as text.
        gchar* escaped = g_markup_escape_text(body.c_str(), -1);
        body = escaped;
        g_free(escaped);
    }
    // The replaced id 0 asks for a new notification, and the closing 0 for one that does not
    // expire. With no auto-start a missing server gives an error rather than being launched, and
    // the reply has 10 seconds to come.
    g_dbus_connection_call(
        pending->connection, serverName, serverPath, serverName, "Notify",
        g_variant_new("(susss@as@a{sv}i)", pending->applicationName.c_str(), 0u, "",
                      piece.summary.c_str(), body.c_str(), g_variant_builder_end(&actions),
                      g_variant_builder_end(&hints), 0),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &notified,
        new Sent{pending, index});
}

// A server that puts the newest on top gets the last piece first, so they read downwards.
void notifyAll(const Box& pending) {
    const size_t n = pending->pieces.size();
    // With three pieces and the newest on top, the order is 2, 1, 0, which leaves piece 0
    // uppermost.
    for (size_t k = 0; k < n; ++k)
        notifyOne(pending, pending->newestOnTop ? n - 1 - k : k);
}

// Blocks the calling thread. The reply is the caller's to unref; nullptr stands for an error, a
// timeout and a reply of another type alike.
GVariant* callSync(GDBusConnection* connection, const char* method, const GVariantType* type,
                   double timeoutSeconds) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, serverName, serverPath, serverName, method, nullptr, type,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(timeoutSeconds * 1000), nullptr,
        &error);
    if (!reply)
        g_error_free(error);
    return reply;
}

}  // namespace

bool FreedesktopAlertPanel::Server::has(const std::string& capability) const {
    return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

// The servers named here may announce actions without drawing them as buttons, so the capability
// alone does not settle it. A server whose name could not be read has an empty one and is judged
// by the capability.
bool FreedesktopAlertPanel::Server::drawsButtons() const {
    return has("actions") && name != "mako" && name != "dunst" && name != "fnott";
}

std::optional<FreedesktopAlertPanel::Server> FreedesktopAlertPanel::server(double timeoutSeconds) {
    if (!bus_ || !bus_->isConnected())
        return std::nullopt;
    // The slot outlives a wait that timed out.
    auto slot = std::make_shared<std::atomic<GDBusConnection*>>(nullptr);
    std::weak_ptr<SessionBus> weakBus = bus_;
    if (!bus_->runAndWait(
            [weakBus, slot] {
                // The lookup runs on the bus thread; the reference taken there keeps the
                // connection valid for the blocking calls made from this one.
                if (auto bus = weakBus.lock(); bus && bus->connection())
                    slot->store(G_DBUS_CONNECTION(g_object_ref(bus->connection())));
            },
            timeoutSeconds))
        return std::nullopt;
    GDBusConnection* connection = slot->load();
    if (!connection)
        return std::nullopt;
    std::optional<Server> out;
    // Without capabilities the server counts as absent, while a failed GetServerInformation only
    // leaves its name empty. The timeout is given to each of the three steps anew, so the whole
    // can take about three times as long.
    if (GVariant* caps = callSync(connection, "GetCapabilities", G_VARIANT_TYPE("(as)"),
                                  timeoutSeconds)) {
        Server server;
        GVariant* list = g_variant_get_child_value(caps, 0);
        GVariantIter iter;
        g_variant_iter_init(&iter, list);
        const gchar* capability = nullptr;
        // The strings are borrowed from list, so they are copied before it is released.
        while (g_variant_iter_next(&iter, "&s", &capability))
            server.capabilities.emplace_back(capability);
        g_variant_unref(list);
        g_variant_unref(caps);
        if (GVariant* info = callSync(connection, "GetServerInformation",
                                      G_VARIANT_TYPE("(ssss)"), timeoutSeconds)) {
            const gchar* name = nullptr;
            g_variant_get(info, "(&s&s&s&s)", &name, nullptr, nullptr, nullptr);
            server.name = name;
            g_variant_unref(info);
        }
        out = std::move(server);
    }
    g_object_unref(connection);
    return out;
}

long FreedesktopAlertPanel::runModal(const Alert& alert) {
    auto pending = std::make_shared<Pending>();
    for (const auto& button : alert.buttons)
        pending->buttons.push_back(button.title);
    if (pending->buttons.empty())
        pending->buttons.push_back("OK");
    pending->lastAnswer = alertFirstButtonReturn + static_cast<long>(pending->buttons.size()) - 1;
    pending->applicationName = applicationName_;
    // Any style but informational is sent with urgency 2 (critical) instead of 1 (normal).
    pending->warning = alert.alertStyle != AlertStyle::informational;
    const long lastAnswer = pending->lastAnswer;
    // No server (or a broken one): nothing can be shown.
    const std::optional<Server> server = this->server();
    if (!server)
        return lastAnswer;
    pending->actions = server->has("actions");
    pending->markup = server->has("body-markup");
    const std::optional<NotificationBox> box = NotificationLayout::fixedBoxOf(server->name);
    // A server without a fixed box gets its pieces in plain reading order.
    pending->newestOnTop = box && box->newestOnTop;
    pending->pieces = NotificationLayout::pieces(box, alert.messageText, alert.informativeText);
    {
        MutexLock lock(pending->mutex);
        // The slots must exist before anything is posted, since notified writes into them by
        // index.
        pending->ids.assign(pending->pieces.size(), 0);
    }

    std::weak_ptr<SessionBus> weakBus = bus_;
    const bool posted = bus_->post([pending, weakBus] {
        auto bus = weakBus.lock();
        if (!bus || !bus->connection()) {
            pending->answerWith(pending->lastAnswer);
            return;
        }
        pending->connection = G_DBUS_CONNECTION(g_object_ref(bus->connection()));
        // Both subscriptions come before notifyAll, so that no press or close goes unheard. Each
        // gets a Box of its own, because each frees its own.
        pending->actionSubscription = g_dbus_connection_signal_subscribe(
            pending->connection, serverName, serverName, "ActionInvoked", serverPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &onSignal, new Box(pending), &freeBox);
        pending->closedSubscription = g_dbus_connection_signal_subscribe(
            pending->connection, serverName, serverName, "NotificationClosed", serverPath,
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &onSignal, new Box(pending), &freeBox);
        notifyAll(pending);
        // Without actions the person can read it but not answer.
        if (!pending->actions)
            pending->answerWith(pending->lastAnswer);
    });
    if (!posted)
        return lastAnswer;

    long answer = lastAnswer;
    // Each round looks for an answer first, then for an abort or a lost bus, and then runs the
    // main loop for 20 ms, so the application's own work goes on while the alert is up.
    for (;;) {
        {
            MutexLock lock(pending->mutex);
            if (pending->answer) {
                answer = *pending->answer;
                break;
            }
            // Holds the first piece's id, the one with the buttons, or 0 until the server has
            // answered for it.
            shown_.store(pending->ids.empty() ? 0 : pending->ids.front());
        }
        if ((shouldAbort_ && shouldAbort_()) || !bus_->isConnected()) {
            // Goes through answerWith rather than leaving the loop, so an answer that arrived a
            // moment earlier still wins; the next round reads whichever stands.
            pending->answerWith(lastAnswer);
            continue;
        }
        runMainLoopFor(0.02);
    }
    shown_.store(0);
    // An answered alert takes its other pieces down, as does one answered otherwise (an
    // abort); then it stops listening. Without actions the pieces stay to be read.
    bus_->post([pending] {
        if (pending->connection && pending->actions) {
            for (const uint32_t id : pending->shownIds()) {
                // Its Notify call failed or has not been answered yet, so there is no id to close.
                if (id == 0)
                    continue;
                // No callback is given, so the result is dropped: a piece that is already gone may
                // fail here without harm to the answer.
                g_dbus_connection_call(pending->connection, serverName, serverPath, serverName,
                                       "CloseNotification", g_variant_new("(u)", id), nullptr,
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr,
                                       nullptr);
            }
        }
        // Comes last because it clears the connection that the closing calls go out on.
        pending->unsubscribe();
    });
    return answer;
}

}  // namespace platform
