/*
 * Stands in for the desktop so that a test can watch a tray client talk to it. Each fake holds a
 * BusService, which claims a bus name and passes incoming method calls to a handler; the handler
 * writes into mutex-guarded state, and the test reads copies of it. A test builds a fake on the
 * bus address, pumps the main queue until ready() holds, lets the client act, then looks at the
 * records or emits signals back. TrayReader works in the other direction, with its own connection
 * and blocking calls whose replies become text, ReadEntry trees or owned GVariants.
 */
#pragma once

// The other side of the tray, written for tests: a StatusNotifierWatcher that records who
// registers, a notification server that records what it is asked to show and can answer,
// and a reader that calls the item and its menu the way a tray host does.

#include <gio/gio.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Mutex.h"
#include "platform/LibrarySanitizerSettings.h"
#include "platform/linux/dbus/SessionBus.h"

namespace testsupport {

// Runs the main queue until `done` holds or `seconds` pass.
template <typename Predicate>
bool pumpUntil(Predicate done, double seconds = 10.0) {
    // Fractions survive down to a millisecond: 0.25 seconds gives 250. The steady clock keeps a
    // change of the wall clock from moving the deadline.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        platform::drainMainQueue(0.05);
        // Keeps the loop from spinning when the drain returns at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look, for a condition that came true during the final drain. It also means that
    // `done` is evaluated once when `seconds` is zero.
    return done();
}

// An object exported on a bus of its own, whose method calls a test handles.
class BusService : public platform::SessionBusClient,
                   public std::enable_shared_from_this<BusService> {
  public:
    using Handler = std::function<GVariant*(const std::string& method, GVariant* parameters,
                                            const std::string& sender)>;
    // The XML must parse and declare an interface, since busConnected exports the first one it
    // finds there and ignores others. The handler returns the reply as a tuple, or nullptr for a
    // method without out arguments.
    BusService(std::string busName, std::string path, std::string xml, Handler handler)
        : busName_(std::move(busName)),
          path_(std::move(path)),
          info_(g_dbus_node_info_new_for_xml(xml.c_str(), nullptr)),
          handler_(std::move(handler)) {}
    ~BusService() override { g_dbus_node_info_unref(info_); }

    // Returning from here does not mean that the name is held; owned() tells when it is. The
    // service is made through make_shared because addClient is given a shared_ptr to it.
    static std::shared_ptr<BusService> start(const std::string& address, std::string busName,
                                             std::string path, std::string xml,
                                             Handler handler) {
        auto service = std::make_shared<BusService>(std::move(busName), std::move(path),
                                                    std::move(xml), std::move(handler));
        service->bus_ = platform::SessionBus::start(address, 0.1);
        service->bus_->addClient(service);
        return service;
    }
    // Does nothing on a service that was constructed directly and so has no bus.
    void stop() {
        if (bus_)
            bus_->stop();
    }
    // Turns true in acquired() and false again in busDisconnected(), so a test can poll it,
    // usually inside pumpUntil.
    bool owned() {
        platform::MutexLock lock(mutex_);
        return owned_;
    }
    // Valid for services made by start(), which sets bus_.
    platform::SessionBus& bus() { return *bus_; }

    // Emits a signal from the service's object (waits until sent).
    void emit(const std::string& interface, const std::string& name, GVariant* parameters) {
        // A fresh GVariant is floating, and emitting it would consume that reference. Sinking it
        // first gives this method a reference of its own, so the unref at the end releases the
        // value whether or not a signal went out.
        GVariant* sunk = g_variant_ref_sink(parameters);
        bus_->runAndWait(
            [&] {
                // Without a connection the signal is dropped and the caller is not told. The null
                // destination makes it a broadcast to whoever subscribed, not a message to one
                // client.
                if (bus_->connection())
                    g_dbus_connection_emit_signal(bus_->connection(), nullptr, path_.c_str(),
                                                  interface.c_str(), name.c_str(), sunk,
                                                  nullptr);
            },
            5.0);
        g_variant_unref(sunk);
    }

    // The object is registered before the name is requested, so a client that reacts to the name's
    // appearance finds the object already there. Both calls keep a raw `this`, so the service has
    // to outlive the callbacks they can trigger.
    void busConnected(GDBusConnection* connection) override {
        // No property getter or setter: the interfaces exported here declare methods alone.
        static const GDBusInterfaceVTable vtable{&BusService::method, nullptr, nullptr, {}};
        g_dbus_connection_register_object(connection, path_.c_str(), info_->interfaces[0],
                                          &vtable, this, nullptr, nullptr);
        // With no flags set, a name that someone else holds is queued for, not taken over.
        // acquired() then runs once the name is really ours, and until that moment owned() stays
        // false.
        g_bus_own_name_on_connection(connection, busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                     &BusService::acquired, nullptr, this, nullptr);
    }
    // The bus releases a name when its owner's connection goes, so readiness has to be earned
    // again through acquired().
    void busDisconnected() override {
        platform::MutexLock lock(mutex_);
        owned_ = false;
    }

  private:
    // Answers each call straight from the handler's result. The invocation is used up by the
    // return call, which also takes the floating reply; a nullptr from the handler is sent as an
    // empty tuple.
    static void method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                       const gchar* name, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer raw) {
        auto* self = static_cast<BusService*>(raw);
        g_dbus_method_invocation_return_value(invocation,
                                              self->handler_(name, parameters, sender));
    }
    static void acquired(GDBusConnection*, const gchar*, gpointer raw) {
        auto* self = static_cast<BusService*>(raw);
        // The lock is needed because this callback and a test polling owned() may be on different
        // threads.
        platform::MutexLock lock(self->mutex_);
        self->owned_ = true;
    }

    std::string busName_;
    std::string path_;
    // Owned here: parsed in the constructor and released in the destructor.
    GDBusNodeInfo* info_;
    Handler handler_;
    std::shared_ptr<platform::SessionBus> bus_;
    platform::Mutex mutex_;
    bool owned_ QVD_GUARDED_BY(mutex_) = false;
};

// org.kde.StatusNotifierWatcher: records each RegisterStatusNotifierItem.
class FakeWatcher {
  public:
    explicit FakeWatcher(const std::string& address) {
        // The handler captures this shared pointer instead of the fake itself, so the record stays
        // valid for as long as the handler exists, even past the fake's own end.
        auto registered = registered_;
        service_ = BusService::start(
            address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
            R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
                <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
                <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
              </interface></node>)xml",
            [registered](const std::string& method, GVariant* parameters, const std::string&) {
                if (method == "RegisterStatusNotifierItem") {
                    const gchar* service = nullptr;
                    // "&s" borrows the text from `parameters`, so it must be copied into the
                    // vector before the call is finished. RegisterStatusNotifierHost matches no
                    // branch: it gets its reply but leaves no record.
                    g_variant_get(parameters, "(&s)", &service);
                    platform::MutexLock lock(registered->mutex);
                    registered->services.emplace_back(service);
                }
                // Sent as an empty reply, which fits both methods because neither declares an out
                // argument.
                return static_cast<GVariant*>(nullptr);
            });
    }
    ~FakeWatcher() { service_->stop(); }
    // Wait for this before starting the client under test, or its registration may find nobody at
    // the watcher's name.
    bool ready() { return service_->owned(); }
    // A copy in order of arrival, with repeated registrations kept, so a test can count them.
    // Later calls do not change a copy already taken.
    std::vector<std::string> registrations() {
        platform::MutexLock lock(registered_->mutex);
        return registered_->services;
    }

  private:
    struct Registered {
        platform::Mutex mutex;
        std::vector<std::string> services QVD_GUARDED_BY(mutex);
    };
    std::shared_ptr<Registered> registered_ = std::make_shared<Registered>();
    std::shared_ptr<BusService> service_;
};

// org.freedesktop.Notifications: records each Notify; the test answers with signals.
class FakeNotificationServer {
  public:
    // What one Notify call carried. The id is the one this server gave out, and the actions stay a
    // flat list as sent, where a key is followed by its label. The application name, icon,
    // replaced id and hints are not kept.
    struct Shown {
        uint32_t id = 0;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;
        int32_t timeout = -1;
    };
    // The capabilities are copied into the handler, which outlives this constructor's argument.
    // They let a test imitate servers with different features, for example one without "actions".
    FakeNotificationServer(const std::string& address, std::vector<std::string> capabilities) {
        auto state = state_;
        service_ = BusService::start(
            address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            R"xml(<node><interface name="org.freedesktop.Notifications">
                <method name="GetCapabilities"><arg type="as" direction="out"/></method>
                <method name="Notify">
                  <arg type="s" direction="in"/><arg type="u" direction="in"/>
                  <arg type="s" direction="in"/><arg type="s" direction="in"/>
                  <arg type="s" direction="in"/><arg type="as" direction="in"/>
                  <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
                  <arg type="u" direction="out"/>
                </method>
                <method name="CloseNotification"><arg type="u" direction="in"/></method>
                <method name="GetServerInformation">
                  <arg type="s" direction="out"/><arg type="s" direction="out"/>
                  <arg type="s" direction="out"/><arg type="s" direction="out"/>
                </method>
              </interface></node>)xml",
            [state, capabilities](const std::string& method, GVariant* parameters,
                                  const std::string&) -> GVariant* {
                if (method == "GetCapabilities") {
                    // Holds pointers into `capabilities`; g_variant_new_strv copies the strings.
                    // The explicit length replaces a null terminator and makes an empty list
                    // valid.
                    std::vector<const char*> list;
                    for (const auto& c : capabilities)
                        list.push_back(c.c_str());
                    return g_variant_new("(@as)",
                                         g_variant_new_strv(list.data(),
                                                            static_cast<gssize>(list.size())));
                }
                if (method == "Notify") {
                    Shown shown;
                    const gchar *app, *icon, *summary, *body;
                    guint32 replaces;
                    GVariant* actions;
                    GVariant* hints;
                    // The "&s" strings are borrowed from `parameters`, while the two "@" values
                    // are new references that have to be released below. The replaced id is read
                    // but has no effect: each Notify adds an entry under a new id.
                    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon,
                                  &summary, &body, &actions, &hints, &shown.timeout);
                    shown.summary = summary;
                    shown.body = body;
                    gsize n = 0;
                    // The returned array is ours but its strings still belong to `actions`. They
                    // are therefore copied before the unref, and g_free releases the array alone.
                    const gchar** strv = g_variant_get_strv(actions, &n);
                    for (gsize i = 0; i < n; ++i)
                        shown.actions.emplace_back(strv[i]);
                    g_free(strv);
                    g_variant_unref(actions);
                    g_variant_unref(hints);
                    platform::MutexLock lock(state->mutex);
                    // Incremented before use, so the first notification gets 1 and the second 2.
                    // Zero is not used for the first one because in this protocol it stands for
                    // "replaces nothing".
                    shown.id = ++state->nextId;
                    state->shown.push_back(shown);
                    return g_variant_new("(u)", shown.id);
                }
                if (method == "CloseNotification") {
                    guint32 id = 0;
                    g_variant_get(parameters, "(u)", &id);
                    platform::MutexLock lock(state->mutex);
                    // Records the wish and sends no NotificationClosed signal; a test that wants
                    // the client to see one calls close().
                    state->closed.push_back(id);
                    return nullptr;
                }
                // GDBus rejects methods missing from the XML, so what is left here is
                // GetServerInformation. Its four strings are the name, vendor, version and
                // specification version.
                return g_variant_new("(ssss)", "fake", "test", "1", "1.2");
            });
    }
    ~FakeNotificationServer() { service_->stop(); }
    bool ready() { return service_->owned(); }
    // A snapshot in order of arrival; take the id for invoke() or close() from it.
    std::vector<Shown> shown() {
        platform::MutexLock lock(state_->mutex);
        return state_->shown;
    }
    std::vector<uint32_t> closedByClient() {
        platform::MutexLock lock(state_->mutex);
        return state_->closed;
    }
    // Plays the user pressing an action. The id and key are sent unchecked, so a test can also try
    // ones that the client does not know.
    void invoke(uint32_t id, const std::string& action) {
        service_->emit("org.freedesktop.Notifications", "ActionInvoked",
                       g_variant_new("(us)", id, action.c_str()));
    }
    // Tells the client that a notification is gone. The records stay as they are: shown() still
    // lists it, and closedByClient() holds just the client's own requests.
    void close(uint32_t id, uint32_t reason) {
        service_->emit("org.freedesktop.Notifications", "NotificationClosed",
                       g_variant_new("(uu)", id, reason));
    }

  private:
    // Shared by the fake and the handler, so neither depends on the other's lifetime. Every access
    // to its fields takes the mutex.
    struct State {
        platform::Mutex mutex;
        uint32_t nextId QVD_GUARDED_BY(mutex) = 0;
        std::vector<Shown> shown QVD_GUARDED_BY(mutex);
        std::vector<uint32_t> closed QVD_GUARDED_BY(mutex);
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<BusService> service_;
};

// One menu entry as a host reads it.
struct ReadEntry {
    int32_t id = 0;
    // A string value keeps its quotes, so a label Open is stored as 'Open', while a boolean is
    // stored as true or false.
    std::map<std::string, std::string> properties;  // values printed as GVariant text
    std::vector<ReadEntry> children;

    // Gives the plain text of the label, or an empty string when the property is missing or does
    // not parse as a string.
    std::string label() const {
        auto it = properties.find("label");
        if (it == properties.end())
            return {};
        // Printed strings are quoted; the quotes go, the mnemonic escape is undone.
        gchar* parsed = nullptr;
        // Parsing instead of cutting off the first and last character also undoes the escapes that
        // GVariant printing adds, such as a backslash before a quote.
        GVariant* v = g_variant_parse(G_VARIANT_TYPE_STRING, it->second.c_str(), nullptr,
                                      nullptr, nullptr);
        std::string text;
        if (v) {
            text = g_variant_get_string(v, nullptr);
            g_variant_unref(v);
        }
        g_free(parsed);
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            // A doubled underscore stands for one literal underscore: "A__B" becomes "A_B". A
            // single one marks the mnemonic and is left in, so "_Open" stays "_Open".
            if (text[i] == '_' && i + 1 < text.size() && text[i + 1] == '_')
                ++i;
            out += text[i];
        }
        return out;
    }
};

// Calls an item the way a tray host does, with blocking calls on a connection of its own.
class TrayReader {
  public:
    explicit TrayReader(const std::string& address) {
        platform::keepLibrarySanitizerSettings();
        // The message bus flag makes GDBus introduce itself to the bus and get a unique name,
        // which calls by bus name need. A failure leaves connection_ null, which connected()
        // reports.
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        // Losing the bus must not end the test process, since tests may shut the bus down on
        // purpose.
        if (connection_)
            g_dbus_connection_set_exit_on_close(connection_, FALSE);
    }
    ~TrayReader() {
        if (connection_)
            g_object_unref(connection_);
    }
    bool connected() const { return connection_ != nullptr; }

    // The reply, or nullptr (with the error's text in lastError).
    GVariant* call(const std::string& name, const std::string& path,
                   const std::string& interface, const std::string& method,
                   GVariant* parameters) {
        // Needs connected() to hold. A floating `parameters` is consumed by the call, and a
        // non-null reply belongs to the caller, who must unref it. The call blocks for at most
        // 5000 milliseconds, and the flag stops the bus from launching a program to own the name.
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, name.c_str(), path.c_str(), interface.c_str(), method.c_str(),
            parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
        if (!reply) {
            lastError = error->message;
            g_error_free(error);
        }
        return reply;
    }

    // A property printed as GVariant text ("" when it could not be read).
    std::string property(const std::string& name, const std::string& path,
                         const std::string& interface, const std::string& property) {
        GVariant* reply = call(name, path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", interface.c_str(), property.c_str()));
        if (!reply)
            return {};
        GVariant* inner = nullptr;
        g_variant_get(reply, "(v)", &inner);
        // Without type annotations a uint32 of 5 prints as "5", not "uint32 5", and a string keeps
        // its quotes.
        gchar* text = g_variant_print(inner, FALSE);
        std::string out = text;
        g_free(text);
        g_variant_unref(inner);
        g_variant_unref(reply);
        return out;
    }
    // The same request as property(), for tests that need the typed value. The caller owns the
    // result and must unref it; nullptr means that the read failed.
    GVariant* propertyValue(const std::string& name, const std::string& path,
                            const std::string& interface, const std::string& property) {
        GVariant* reply = call(name, path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", interface.c_str(), property.c_str()));
        if (!reply)
            return nullptr;
        GVariant* inner = nullptr;
        g_variant_get(reply, "(v)", &inner);
        // `inner` holds its own reference, so it outlives the reply it came from.
        g_variant_unref(reply);
        return inner;
    }

    // GetLayout(0, -1, []): the revision and the root's children.
    std::optional<std::pair<uint32_t, ReadEntry>> layout(const std::string& name) {
        // Zero is the root entry, -1 asks for the whole depth of the tree, and the empty list of
        // names asks for all properties.
        GVariant* reply = call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        if (!reply)
            return std::nullopt;
        guint32 revision = 0;
        GVariant* root = nullptr;
        // "@" hands the root over as one owned tuple, in the form that read() expects.
        g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
        ReadEntry entry = read(root);
        g_variant_unref(root);
        g_variant_unref(reply);
        return std::make_pair(revision, entry);
    }

    // Sends a zero int32 as event data and a zero timestamp. True means that a reply came back,
    // not that the entry's action has finished.
    bool event(const std::string& name, int32_t id, const std::string& eventId) {
        GVariant* reply =
            call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", id, eventId.c_str(), g_variant_new_int32(0), 0u));
        if (reply)
            g_variant_unref(reply);
        return reply != nullptr;
    }

    // The text of the latest failed call. A later success does not clear it, so look at it after a
    // failure.
    std::string lastError;

  private:
    // Builds the tree by recursion: a child arrives boxed in a variant, and unboxing it gives the
    // same id, properties and children tuple as its parent. An entry without children ends the
    // descent.
    static ReadEntry read(GVariant* node) {
        ReadEntry entry;
        GVariant* props = nullptr;
        GVariant* children = nullptr;
        g_variant_get(node, "(i@a{sv}@av)", &entry.id, &props, &children);
        GVariantIter iter;
        g_variant_iter_init(&iter, props);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // The key is borrowed from the dictionary, but each round yields a new reference to the
        // value, which has to be released before the next one.
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            gchar* text = g_variant_print(value, FALSE);
            entry.properties[key] = text;
            g_free(text);
            g_variant_unref(value);
        }
        g_variant_iter_init(&iter, children);
        GVariant* child = nullptr;
        while (g_variant_iter_next(&iter, "v", &child)) {
            entry.children.push_back(read(child));
            g_variant_unref(child);
        }
        g_variant_unref(props);
        g_variant_unref(children);
        return entry;
    }

    GDBusConnection* connection_ = nullptr;
};

}  // namespace testsupport
