/*
 * Puts one tray icon and its menu on the session bus as two exported objects. Setters store the
 * new value in a state guarded by a mutex and then post the matching signal to the bus thread,
 * where the hosts' property reads and method calls are answered from that same state. Whatever a
 * host asks of the program itself, a pop-up or a menu event, is passed on to the main queue and
 * answered without waiting for it. The item registers with the watcher once it has a connection,
 * its own bus name, a watcher and a publish() call, in whatever order these come.
 */
#include "platform/freedesktop/StatusNotifierItem.h"

#include <unistd.h>

#include <set>

#include "platform/Dispatch.h"

namespace platform {
namespace {

// Both interface names must match the XML below: busConnected finds the description to register by
// looking these strings up in it.
constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
// Any bus client may call the menu's methods. A menu has a few dozen entries, so no list a
// host sends needs more than this many; longer ones are refused, not read.
constexpr gsize maxListLength = 1024;
constexpr const char* menuInterface = "com.canonical.dbusmenu";

// GDBus checks incoming calls against this description and refuses wrong argument types itself,
// which is why itemCall and menuCall unpack their parameters without testing the types. A method
// or property added to the code must be added here too, or no host's call reaches it.
constexpr const char* introspection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

// Parsed at the first call and kept for the life of the process, so the interface descriptions
// looked up in it stay valid across reconnects.
GDBusNodeInfo* nodeInfo() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
    return info;
}

// The process id keeps two programs apart and the counter two items of one program: the first item
// of process 4711 is org.kde.StatusNotifierItem-4711-1, the second ends in -2.
std::string nextBusName() {
    static std::atomic<int> counter{0};
    return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
           std::to_string(++counter);
}

using Weak = std::weak_ptr<StatusNotifierItem>;

// GDBus calls this when it drops a registration, a name or a watch. Each of them was given a box
// of its own, so none is freed twice.
void freeWeak(gpointer box) {
    delete static_cast<Weak*>(box);
}

// Leaves the list's reference with the caller. "&s" lends a pointer into the variant and
// emplace_back copies the text, so the result may outlive the list.
std::vector<std::string> stringList(GVariant* list) {
    std::vector<std::string> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const gchar* s = nullptr;
    while (g_variant_iter_next(&iter, "&s", &s))
        out.emplace_back(s);
    return out;
}

}  // namespace

// The C callbacks GDBus calls, all on the bus thread.
struct StatusNotifierItemGlue {
    // The strong pointer keeps the item alive for the length of the callback; it is null once the
    // item is being destroyed.
    static std::shared_ptr<StatusNotifierItem> self(gpointer box) {
        return static_cast<Weak*>(box)->lock();
    }
    // Every invocation has to be answered, or the caller waits until its timeout. The item's
    // methods return nothing, so an empty reply fits even when the item is gone.
    static void itemMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer box) {
        if (auto item = self(box))
            item->itemCall(method, parameters, invocation);
        else
            g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    // GDBus wants either a value or a set error. A null from the item means it does not know the
    // name, and an item that is gone is reported in the same way.
    static GVariant* itemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* name, GError** error, gpointer box) {
        auto item = self(box);
        GVariant* value = item ? item->itemProperty(name) : nullptr;
        if (!value)
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", name);
        return value;
    }
    // Unlike the item's methods, most of the menu's have results, so a missing item is answered
    // with an error and not with an empty reply.
    static void menuMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer box) {
        if (auto item = self(box))
            item->menuCall(method, parameters, invocation);
        else
            g_dbus_method_invocation_return_dbus_error(
                invocation, "com.canonical.dbusmenu.Error.Gone", "the item is gone");
    }
    static GVariant* menuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* name, GError** error, gpointer box) {
        auto item = self(box);
        GVariant* value = item ? item->menuProperty(name) : nullptr;
        if (!value)
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", name);
        return value;
    }
    // The name and the watcher are reported independently. Both callbacks try to register, so the
    // later one succeeds whichever it is.
    static void nameAcquired(GDBusConnection*, const gchar*, gpointer box) {
        if (auto item = self(box)) {
            item->nameOwned_ = true;
            item->maybeRegister();
        }
    }
    // GDBus also calls this when the name could not be had in the first place, so the flag then
    // simply stays false.
    static void nameLost(GDBusConnection*, const gchar*, gpointer box) {
        if (auto item = self(box))
            item->nameOwned_ = false;
    }
    // Keeps the owner's unique name, which is the address maybeRegister calls. A watcher that
    // restarts vanishes and appears again, and so the item is registered with the new one.
    static void watcherAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer box) {
        if (auto item = self(box)) {
            item->watcherOwner_ = owner;
            item->maybeRegister();
        }
    }
    static void watcherVanished(GDBusConnection*, const gchar*, gpointer box) {
        if (auto item = self(box))
            item->watcherOwner_.clear();
    }
    // Ends the call begun in maybeRegister. Successful replies are counted; a failure is dropped
    // without a retry, and the next attempt comes with the next name, watcher or publish event.
    static void registered(GObject* source, GAsyncResult* result, gpointer box) {
        GError* error = nullptr;
        // Either a reply or an error comes back, so the branch without a reply can free the error
        // untested.
        GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
            if (auto item = self(box))
                item->registrations_.fetch_add(1);
            g_variant_unref(reply);
        } else {
            g_error_free(error);
        }
        // An asynchronous call has no destroy function for its user data, so the box is freed
        // here, on success and failure alike.
        freeWeak(box);
    }
};

// Construction and joining the bus are separate steps because busConnected uses weak_from_this,
// which yields an empty pointer until a shared_ptr owns the object.
std::shared_ptr<StatusNotifierItem> StatusNotifierItem::create(std::shared_ptr<SessionBus> bus,
                                                               std::string id,
                                                               Handlers handlers) {
    std::shared_ptr<StatusNotifierItem> item(
        new StatusNotifierItem(bus, std::move(id), std::move(handlers)));
    bus->addClient(item);
    return item;
}

// The bus name is chosen once per item, so the item asks for the same name again after a
// reconnect.
StatusNotifierItem::StatusNotifierItem(std::shared_ptr<SessionBus> bus, std::string id,
                                       Handlers handlers)
    : bus_(std::move(bus)),
      id_(std::move(id)),
      busName_(nextBusName()),
      handlers_(std::move(handlers)) {}

// The teardown captures a plain `this` because a weak pointer to the item can no longer be locked
// once its destructor runs.
StatusNotifierItem::~StatusNotifierItem() {
    // The objects and the name go with us; GDBus's callbacks hold us weakly, so from here on
    // they find nothing. The bus thread never blocks, so the wait is short.
    bus_->runAndWait([this] { busDisconnected(); }, 5.0);
}

// Exports the objects first and asks for the name afterwards, so a host that sees the name finds
// the objects already answering. All of it is undone by busDisconnected.
void StatusNotifierItem::busConnected(GDBusConnection* connection) {
    // Drops what an earlier connection left, so two connects in a row do not leave registrations
    // behind whose ids are overwritten. It also clears connection_, so it must come before the
    // assignment.
    busDisconnected();
    connection_ = connection;
    // The null entry is the property setter: every property in the XML is read-only.
    static const GDBusInterfaceVTable itemVTable{&StatusNotifierItemGlue::itemMethod,
                                                 &StatusNotifierItemGlue::itemProperty,
                                                 nullptr,
                                                 {}};
    static const GDBusInterfaceVTable menuVTable{&StatusNotifierItemGlue::menuMethod,
                                                 &StatusNotifierItemGlue::menuProperty,
                                                 nullptr,
                                                 {}};
    // A failed registration returns 0, which busDisconnected takes as nothing to undo.
    itemRegistration_ = g_dbus_connection_register_object(
        connection, itemPath, g_dbus_node_info_lookup_interface(nodeInfo(), itemInterface),
        &itemVTable, new Weak(weak_from_this()), &freeWeak, nullptr);
    menuRegistration_ = g_dbus_connection_register_object(
        connection, menuPath, g_dbus_node_info_lookup_interface(nodeInfo(), menuInterface),
        &menuVTable, new Weak(weak_from_this()), &freeWeak, nullptr);
    nameOwning_ = g_bus_own_name_on_connection(
        connection, busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        &StatusNotifierItemGlue::nameAcquired, &StatusNotifierItemGlue::nameLost,
        new Weak(weak_from_this()), &freeWeak);
    // The watch reports a watcher that is already running as well as one that starts later, so the
    // desktop's tray may come up after this program.
    watcherWatching_ = g_bus_watch_name_on_connection(
        connection, watcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        &StatusNotifierItemGlue::watcherAppeared, &StatusNotifierItemGlue::watcherVanished,
        new Weak(weak_from_this()), &freeWeak);
}

// Can be called repeatedly, with or without a connection. published_ is left as it is, so after a
// reconnect the item registers again without another publish().
void StatusNotifierItem::busDisconnected() {
    if (connection_) {
        if (itemRegistration_)
            g_dbus_connection_unregister_object(connection_, itemRegistration_);
        if (menuRegistration_)
            g_dbus_connection_unregister_object(connection_, menuRegistration_);
    }
    // Name and watch ids are not tied to a connection argument, so they are released even when
    // connection_ is null.
    if (nameOwning_)
        g_bus_unown_name(nameOwning_);
    if (watcherWatching_)
        g_bus_unwatch_name(watcherWatching_);
    // The zeros make a second call do nothing; releasing an id twice would be an error in GLib.
    itemRegistration_ = menuRegistration_ = nameOwning_ = watcherWatching_ = 0;
    connection_ = nullptr;
    nameOwned_ = false;
    watcherOwner_.clear();
}

// Setting the flag on the bus thread keeps it on the same thread as the other conditions
// maybeRegister reads. Before there is a connection it merely waits there. The weak pointer lets
// the item go before the posted work runs.
void StatusNotifierItem::publish() {
    Weak weak = weak_from_this();
    bus_->post([weak] {
        if (auto self = weak.lock()) {
            self->published_ = true;
            self->maybeRegister();
        }
    });
}

// Called whenever one of its conditions may have become true, and does nothing until all four
// hold. With the name owned and a watcher present but no publish() yet, it returns; publish() then
// sends the registration. Runs on the bus thread. The reply has five seconds to arrive at
// registered.
void StatusNotifierItem::maybeRegister() {
    if (!connection_ || !nameOwned_ || watcherOwner_.empty() || !published_)
        return;
    // To the watcher's current owner, so a stale owner cannot take the registration.
    g_dbus_connection_call(connection_, watcherOwner_.c_str(), "/StatusNotifierWatcher",
                           watcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", busName_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
                           &StatusNotifierItemGlue::registered, new Weak(weak_from_this()));
}

// Takes over `parameters` on both paths, so a caller must not use or free them afterwards. Runs on
// the bus thread, where connection_ is set and cleared.
void StatusNotifierItem::emitSignal(const char* path, const char* interface, const char* name,
                                    GVariant* parameters) {
    if (!connection_) {
        // A new variant has a floating reference that the emit call would have consumed. Sinking
        // and releasing it frees it here. The signal itself is lost, but the changed state stays
        // readable.
        if (parameters)
            g_variant_unref(g_variant_ref_sink(parameters));
        return;
    }
    g_dbus_connection_emit_signal(connection_, nullptr, path, interface, name, parameters,
                                  nullptr);
}

// Takes a function that makes the parameters, so no variant is created, and none can leak, when
// the item is gone before its turn. The three names are kept as bare pointers, so they must
// outlive the posted work, as literals and constants do.
void StatusNotifierItem::emitLater(const char* path, const char* interface, const char* name,
                                   std::function<GVariant*()> parameters) {
    Weak weak = weak_from_this();
    bus_->post([weak, path, interface, name, parameters = std::move(parameters)] {
        if (auto self = weak.lock())
            self->emitSignal(path, interface, name, parameters ? parameters() : nullptr);
    });
}

// The title is stored before the signal is posted, so a host that reads the property on hearing
// NewTitle gets the new text. An unchanged title sends nothing.
void StatusNotifierItem::setTitle(const std::string& title) {
    {
        MutexLock lock(mutex_);
        if (state_.title == title)
            return;
        state_.title = title;
    }
    emitLater(itemPath, itemInterface, "NewTitle", nullptr);
}

// This signal carries its value. The text is copied into the function, so two quick changes send
// two signals, each with its own status, without reading the state again.
void StatusNotifierItem::setStatus(const std::string& status) {
    {
        MutexLock lock(mutex_);
        if (state_.status == status)
            return;
        state_.status = status;
    }
    emitLater(itemPath, itemInterface, "NewStatus",
              [status] { return g_variant_new("(s)", status.c_str()); });
}

// Keeps the text whole; itemProperty splits it into title and description when a host reads it.
void StatusNotifierItem::setToolTip(const std::string& toolTip) {
    {
        MutexLock lock(mutex_);
        if (state_.toolTip == toolTip)
            return;
        state_.toolTip = toolTip;
    }
    emitLater(itemPath, itemInterface, "NewToolTip", nullptr);
}

// Compares sizes and pixel bytes, so drawing the same icon again does not make the hosts reload
// it. An empty list is a valid icon with no pixmaps.
void StatusNotifierItem::setIcon(std::vector<IconPixmap> pixmaps) {
    {
        MutexLock lock(mutex_);
        if (state_.icon == pixmaps)
            return;
        state_.icon = std::move(pixmaps);
    }
    emitLater(itemPath, itemInterface, "NewIcon", nullptr);
}

// Does not compare: each call raises the revision and tells the hosts to read the menu again, so a
// caller that wants no needless update must check first, as popUpMenu does with its signature.
void StatusNotifierItem::setMenu(DBusMenuLayout layout) {
    uint32_t revision;
    {
        MutexLock lock(mutex_);
        state_.layout = std::move(layout);
        revision = ++state_.revision;
    }
    // Parent 0 is the root, so the whole menu counts as changed. Going from revision 4, the signal
    // reads (5, 0).
    emitLater(menuPath, menuInterface, "LayoutUpdated",
              [revision] { return g_variant_new("(ui)", revision, 0); });
}

uint32_t StatusNotifierItem::menuRevision() const {
    MutexLock lock(mutex_);
    return state_.revision;
}

// The result has a floating reference, which the variant or reply it is put into takes over. The
// builder is given the type outright, so an empty list still makes a valid empty array.
GVariant* StatusNotifierItem::pixmapsVariant(const std::vector<IconPixmap>& pixmaps) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& pixmap : pixmaps) {
        // The pixels are copied into the variant, so it stays valid when setIcon replaces the
        // icon.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(),
                                                    pixmap.argb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height, bytes);
    }
    return g_variant_builder_end(&builder);
}

// Holds the lock to the end because the values are built straight from the state. Null means an
// unknown name, which the calling glue turns into an error.
GVariant* StatusNotifierItem::itemProperty(const std::string& name) {
    MutexLock lock(mutex_);
    if (name == "Category")
        return g_variant_new_string("ApplicationStatus");
    if (name == "Id")
        return g_variant_new_string(id_.c_str());
    if (name == "Title")
        return g_variant_new_string(state_.title.c_str());
    if (name == "Status")
        return g_variant_new_string(state_.status.c_str());
    if (name == "WindowId")
        return g_variant_new_int32(0);
    // No theme name, so hosts take the pixmaps.
    if (name == "IconName" || name == "IconThemePath" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName")
        return g_variant_new_string("");
    if (name == "IconPixmap")
        return pixmapsVariant(state_.icon);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
        return pixmapsVariant({});
    if (name == "ToolTip") {
        // Its first line is the title, the rest the description.
        const size_t newline = state_.toolTip.find('\n');
        // With "Displays\n2 on" the title is "Displays" and the text "2 on". Without a newline
        // substr runs to the end, so everything is title and the text is empty. Further newlines
        // stay in the text.
        const std::string title = state_.toolTip.substr(0, newline);
        const std::string text =
            newline == std::string::npos ? std::string() : state_.toolTip.substr(newline + 1);
        return g_variant_new("(s@a(iiay)ss)", "", pixmapsVariant({}), title.c_str(),
                             text.c_str());
    }
    // Tells hosts that the item has nothing but its menu, so they should open it on a click.
    if (name == "ItemIsMenu")
        return g_variant_new_boolean(TRUE);
    if (name == "Menu")
        return g_variant_new_object_path(menuPath);
    return nullptr;
}

// Needs no lock, as these values are fixed and do not touch the state.
GVariant* StatusNotifierItem::menuProperty(const std::string& name) {
    if (name == "Version")
        return g_variant_new_uint32(3);
    if (name == "TextDirection")
        return g_variant_new_string("ltr");
    if (name == "Status")
        return g_variant_new_string("normal");
    if (name == "IconThemePath")
        return g_variant_new_strv(nullptr, 0);
    return nullptr;
}

// Handlers thus run on the main queue and do not hold up the bus thread. Work whose item is gone
// by then is dropped; otherwise the item is kept alive until the work returns.
void StatusNotifierItem::toMain(std::function<void(StatusNotifierItem&)> work) {
    Weak weak = weak_from_this();
    DispatchQueue::main()->async([weak, work = std::move(work)] {
        if (auto self = weak.lock())
            work(*self);
    });
}

// Answers as soon as the pop-up is queued, so the host does not wait for the menu to be built.
void StatusNotifierItem::itemCall(const std::string& method, GVariant* parameters,
                                  GDBusMethodInvocation* invocation) {
    if (method == "ContextMenu" || method == "Activate") {
        gint x = 0, y = 0;
        g_variant_get(parameters, "(ii)", &x, &y);
        const bool context = method == "ContextMenu";
        // One pop-up at a time waits for the main queue, and calls made meanwhile join it,
        // so a burst of calls shows the menu once instead of once per call.
        if (!popUpPending_.exchange(true)) {
            toMain([context, x, y](StatusNotifierItem& self) {
                // Cleared before the handler runs, so a call that arrives during the pop-up queues
                // a new one. Of three calls made before the queue's turn, the first decides the
                // position and the handler, and the other two add nothing.
                self.popUpPending_ = false;
                const auto& handler =
                    context ? self.handlers_.contextMenu : self.handlers_.activate;
                if (handler)
                    handler(x, y);
            });
        }
    }
    // SecondaryActivate and Scroll mean nothing here.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Each branch answers the invocation exactly once and returns. Reads are served from the state
// under the lock; events are checked for a known id and queued for the main queue.
void StatusNotifierItem::menuCall(const std::string& method, GVariant* parameters,
                                  GDBusMethodInvocation* invocation) {
    // When this returns true it has already sent the error, so the caller may only release its
    // variants and return. A list of 1024 entries passes, one of 1025 is refused.
    auto tooLong = [invocation](GVariant* list) {
        if (g_variant_n_children(list) <= maxListLength)
            return false;
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.LimitsExceeded", "list too long");
        return true;
    };
    // Answers the call as well, so its callers return at once.
    auto unknownId = [invocation](gint32 id) {
        g_dbus_method_invocation_return_dbus_error(invocation,
                                                   "com.canonical.dbusmenu.Error.UnknownId",
                                                   std::to_string(id).c_str());
    };
    if (method == "GetLayout") {
        gint32 parent = 0, depth = -1;
        GVariant* names = nullptr;
        // "@as" hands over a reference of our own, which is why names is released on both ways
        // out.
        g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
        if (tooLong(names)) {
            g_variant_unref(names);
            return;
        }
        const auto wanted = DBusMenuLayout::propertySet(stringList(names));
        g_variant_unref(names);
        GVariant* layout;
        uint32_t revision;
        {
            // Tree and revision are taken under one lock. With two, a setMenu in between could
            // pair the old tree with the new revision, and a host would believe itself up to date.
            MutexLock lock(mutex_);
            layout = state_.layout.layoutVariant(parent, depth, wanted);
            revision = state_.revision;
        }
        // No layout means that the parent is not in the present menu, for instance an id from a
        // replaced one.
        if (!layout)
            return unknownId(parent);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(u@(ia{sv}av))", revision, layout));
        return;
    }
    if (method == "GetGroupProperties") {
        GVariant* ids = nullptr;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(@ai@as)", &ids, &names);
        // The second test is skipped when the first is true. This matters because tooLong replies
        // itself: two long lists still get a single error.
        if (tooLong(ids) || tooLong(names)) {
            g_variant_unref(ids);
            g_variant_unref(names);
            return;
        }
        const auto wanted = DBusMenuLayout::propertySet(stringList(names));
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ia{sv})"));
        {
            // Held while the answer is built, since the nodes are references into the layout that
            // setMenu replaces.
            MutexLock lock(mutex_);
            const DBusMenuLayout& layout = state_.layout;
            auto addNode = [&](const DBusMenuNode& node) {
                g_variant_builder_add(&builder, "(i@a{sv})", node.id,
                                      layout.propertiesVariant(node, wanted));
            };
            // An empty id list asks for every node.
            if (g_variant_n_children(ids) == 0) {
                for (const auto& [id, node] : state_.layout.nodes())
                    addNode(node);
            } else {
                // Each node once, however often it is asked for.
                std::set<gint32> added;
                GVariantIter iter;
                g_variant_iter_init(&iter, ids);
                gint32 id = 0;
                while (g_variant_iter_next(&iter, "i", &id)) {
                    // Unknown ids are left out without an error: asked for 3, 3 and 99 in a menu
                    // without 99, the answer has one entry, for 3.
                    const DBusMenuNode* node = state_.layout.find(id);
                    if (node && added.insert(id).second)
                        addNode(*node);
                }
            }
        }
        g_variant_unref(ids);
        g_variant_unref(names);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(@a(ia{sv}))",
                                                            g_variant_builder_end(&builder)));
        return;
    }
    if (method == "GetProperty") {
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &name);
        GVariant* value = nullptr;
        // Kept apart from the value because there are two failures with different errors: no such
        // node, and a node without that property.
        bool known;
        {
            MutexLock lock(mutex_);
            const DBusMenuNode* node = state_.layout.find(id);
            known = node != nullptr;
            if (node)
                value = state_.layout.property(*node, name);
        }
        if (!known)
            return unknownId(id);
        if (!value) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "com.canonical.dbusmenu.Error.UnknownProperty", name);
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        return;
    }
    // The lock is released on return, so the menu may be replaced before a queued event is
    // handled. The handler has to look the id up again, as the status button's choose does.
    auto known = [this](gint32 id) {
        MutexLock lock(mutex_);
        return state_.layout.find(id) != nullptr;
    };
    // Takes the event id as a string of its own, because the callers' pointer leads into the
    // message and the work runs later.
    auto deliver = [this](gint32 id, std::string eventId) {
        toMain([id, eventId = std::move(eventId)](StatusNotifierItem& self) {
            if (self.handlers_.menuEvent)
                self.handlers_.menuEvent(id, eventId);
        });
    };
    if (method == "Event") {
        gint32 id = 0;
        const gchar* eventId = nullptr;
        // The null pointers skip the event's data and timestamp, which are not used.
        g_variant_get(parameters, "(i&svu)", &id, &eventId, nullptr, nullptr);
        if (!known(id))
            return unknownId(id);
        deliver(id, eventId);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    if (method == "EventGroup") {
        GVariant* events = g_variant_get_child_value(parameters, 0);
        if (tooLong(events)) {
            g_variant_unref(events);
            return;
        }
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        GVariantIter iter;
        g_variant_iter_init(&iter, events);
        gint32 id = 0;
        const gchar* eventId = nullptr;
        GVariant* data = nullptr;
        guint32 timestamp = 0;
        // "&s" borrows from events, but "v" gives a new reference in each round, so data is
        // released at the end of the loop body. With 5 known and 99 not, 5 is delivered and 99
        // goes into the error list; one bad id does not stop the rest.
        while (g_variant_iter_next(&iter, "(i&svu)", &id, &eventId, &data, &timestamp)) {
            if (known(id))
                deliver(id, eventId);
            else
                g_variant_builder_add(&errors, "i", id);
            g_variant_unref(data);
        }
        g_variant_unref(events);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(@ai)", g_variant_builder_end(&errors)));
        return;
    }
    // The handler runs after the reply has been sent, so the reply cannot say whether the menu
    // will change.
    auto aboutToShow = [this](gint32 id) {
        toMain([id](StatusNotifierItem& self) {
            if (self.handlers_.aboutToShow)
                self.handlers_.aboutToShow(id);
        });
    };
    if (method == "AboutToShow") {
        gint32 id = 0;
        g_variant_get(parameters, "(i)", &id);
        if (!known(id))
            return unknownId(id);
        // A fresh menu follows with LayoutUpdated when anything changed.
        aboutToShow(id);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        return;
    }
    if (method == "AboutToShowGroup") {
        GVariant* ids = g_variant_get_child_value(parameters, 0);
        if (tooLong(ids)) {
            g_variant_unref(ids);
            return;
        }
        // Nothing is added to updates, for the same reason that AboutToShow answers FALSE: a
        // changed menu is announced by its own signal.
        GVariantBuilder updates, errors;
        g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        GVariantIter iter;
        g_variant_iter_init(&iter, ids);
        gint32 id = 0;
        // Ids are not made unique here: one listed twice is queued twice, and the status button
        // merges refreshes that are still pending.
        while (g_variant_iter_next(&iter, "i", &id)) {
            if (known(id))
                aboutToShow(id);
            else
                g_variant_builder_add(&errors, "i", id);
        }
        g_variant_unref(ids);
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ai@ai)", g_variant_builder_end(&updates),
                                      g_variant_builder_end(&errors)));
        return;
    }
    // GDBus itself refuses methods that the XML does not list, so this answers one that is
    // described there but has no branch above.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               method.c_str());
}

}  // namespace platform
