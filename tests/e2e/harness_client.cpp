// The test's own bus connection: calls, waits for names, and the recorder
// of the signals it sees.

#include "harness.h"

#include <mutex>

#include "test_support.h"

namespace e2e
{

namespace
{

const char *const PROPERTIES_IFACE = "org.freedesktop.DBus.Properties";

} // namespace

// ---------------------------------------------------------------------------
// Client

std::string Reply::describe() const
{
    if (ok)
        return "reply " + print(value ? value : body);
    return "error " + error_name + ": " + error_message;
}

Client::Client(const std::string &address)
{
    g_autoptr(GError) error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        (GDBusConnectionFlags)(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr)
        error_ = error->message;
}

Client::~Client()
{
    if (connection_ != nullptr)
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_clear_object(&connection_);
}

namespace
{

struct PendingReply {
    bool done = false;
    GDBusMessage *message = nullptr;
    std::string local_error;
    ~PendingReply()
    {
        g_clear_object(&message);
    }
};

void on_reply(GObject *source, GAsyncResult *result, gpointer data)
{
    std::unique_ptr<std::shared_ptr<PendingReply>> holder(
        static_cast<std::shared_ptr<PendingReply> *>(data));
    g_autoptr(GError) error = nullptr;
    GDBusMessage *message =
        g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &error);
    PendingReply &pending = **holder;
    pending.done = true;
    pending.message = message;
    if (message == nullptr)
        pending.local_error = error->message;
}

void fill_reply(Reply *reply, GDBusMessage *message)
{
    GVariant *body = g_dbus_message_get_body(message);
    if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_ERROR) {
        reply->ok = true;
        reply->body = body ? take(g_variant_ref(body)) : VariantPtr();
        return;
    }
    reply->error_name = g_dbus_message_get_error_name(message);
    if (body != nullptr && g_variant_n_children(body) > 0) {
        g_autoptr(GVariant) first = g_variant_get_child_value(body, 0);
        if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING))
            reply->error_message = g_variant_get_string(first, nullptr);
    }
}

} // namespace

Reply Client::call(const std::string &dest, const std::string &path, const std::string &interface,
                   const std::string &method, GVariant *params, int timeout_ms)
{
    Reply reply;
    if (connection_ == nullptr) {
        if (params != nullptr)
            g_variant_unref(g_variant_ref_sink(params));
        reply.error_name = "(no connection)";
        return reply;
    }
    g_autoptr(GDBusMessage) message = g_dbus_message_new_method_call(
        dest.c_str(), path.c_str(), interface.c_str(), method.c_str());
    if (params != nullptr)
        g_dbus_message_set_body(message, params);
    auto pending = std::make_shared<PendingReply>();
    g_dbus_connection_send_message_with_reply(connection_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                              timeout_ms, &reply.serial, nullptr, on_reply,
                                              new std::shared_ptr<PendingReply>(pending));
    if (!test::wait_until([&] { return pending->done; }, timeout_ms + 2000)) {
        reply.error_name = "(timeout)";
        return reply;
    }
    if (pending->message == nullptr) {
        reply.error_name = "(local error)";
        reply.error_message = pending->local_error;
        return reply;
    }
    fill_reply(&reply, pending->message);
    return reply;
}

Reply Client::get(const std::string &dest, const std::string &path, const std::string &interface,
                  const std::string &property)
{
    Reply reply = call(dest, path, PROPERTIES_IFACE, "Get",
                       g_variant_new("(ss)", interface.c_str(), property.c_str()));
    if (reply.ok && reply.body && g_variant_is_of_type(reply.body.get(), G_VARIANT_TYPE("(v)"))) {
        g_autoptr(GVariant) boxed = g_variant_get_child_value(reply.body.get(), 0);
        reply.value = take(g_variant_get_variant(boxed));
    }
    return reply;
}

Reply Client::set(const std::string &dest, const std::string &path, const std::string &interface,
                  const std::string &property, GVariant *value)
{
    return call(dest, path, PROPERTIES_IFACE, "Set",
                g_variant_new("(ssv)", interface.c_str(), property.c_str(), value));
}

bool Client::barrier()
{
    for (const char *name : {PUBLIC_NAME, INTERNAL_NAME, LEGACY_NAME, LEGACY_NAT_NAME}) {
        if (!call(name, "/", "org.freedesktop.DBus.Peer", "Ping").ok)
            return false;
    }
    return true;
}

namespace
{

struct NameWatch {
    std::vector<bool> seen;
};

void on_name_appeared(GDBusConnection *, const gchar *, const gchar *, gpointer data)
{
    auto *flag = static_cast<std::pair<std::shared_ptr<NameWatch>, size_t> *>(data);
    flag->first->seen[flag->second] = true;
}

void free_flag(gpointer data)
{
    delete static_cast<std::pair<std::shared_ptr<NameWatch>, size_t> *>(data);
}

} // namespace

bool Client::wait_for_names(const std::vector<std::string> &names, int timeout_ms)
{
    if (connection_ == nullptr)
        return false;
    auto watch = std::make_shared<NameWatch>();
    watch->seen.assign(names.size(), false);
    std::vector<guint> ids;
    for (size_t i = 0; i < names.size(); i++) {
        ids.push_back(g_bus_watch_name_on_connection(
            connection_, names[i].c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, on_name_appeared, nullptr,
            new std::pair<std::shared_ptr<NameWatch>, size_t>(watch, i), free_flag));
    }
    auto all_seen = [&] {
        for (bool seen : watch->seen) {
            if (!seen)
                return false;
        }
        return true;
    };
    bool ok = test::wait_until(all_seen, timeout_ms);
    for (guint id : ids)
        g_bus_unwatch_name(id);
    return ok;
}

// ---------------------------------------------------------------------------
// Recorder

std::string ChangedSignal::summary() const
{
    if (!changed)
        return "(no dict)";
    if (g_variant_n_children(changed.get()) != 1)
        return print(changed);
    const char *name = nullptr;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get_child(changed.get(), 0, "{&sv}", &name, &value);
    g_autofree gchar *text = g_variant_print(value, TRUE);
    return std::string(name) + "=" + text;
}

struct Recorder::Shared {
    struct Event {
        bool is_reply;
        guint32 reply_serial;
        ChangedSignal signal;
    };
    std::mutex mutex;
    std::vector<Event> events;
};

namespace
{

using RecorderShared = std::shared_ptr<Recorder::Shared>;

void ignore_signal(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                   GVariant *, gpointer)
{
}

void free_shared(gpointer data)
{
    delete static_cast<RecorderShared *>(data);
}

bool parse_changed(GDBusMessage *message, ChangedSignal *signal)
{
    GVariant *body = g_dbus_message_get_body(message);
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sa{sv}as)")))
        return false;
    const char *path = g_dbus_message_get_path(message);
    signal->path = path ? path : "";
    const char *interface = nullptr;
    g_variant_get_child(body, 0, "&s", &interface);
    signal->interface = interface;
    signal->changed = take(g_variant_get_child_value(body, 1));
    signal->invalidated = take(g_variant_get_child_value(body, 2));
    return true;
}

GDBusMessage *record_message(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                             gpointer data)
{
    if (!incoming)
        return message;
    Recorder::Shared &shared = **static_cast<RecorderShared *>(data);
    Recorder::Shared::Event event{};
    GDBusMessageType type = g_dbus_message_get_message_type(message);
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) {
        event.is_reply = true;
        event.reply_serial = g_dbus_message_get_reply_serial(message);
    } else if (type == G_DBUS_MESSAGE_TYPE_SIGNAL &&
               g_strcmp0(g_dbus_message_get_interface(message), PROPERTIES_IFACE) == 0 &&
               g_strcmp0(g_dbus_message_get_member(message), "PropertiesChanged") == 0) {
        if (!parse_changed(message, &event.signal))
            return message;
    } else {
        return message;
    }
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.events.push_back(std::move(event));
    return message;
}

} // namespace

Recorder::Recorder(Client &client)
    : connection_(client.connection()), shared_(std::make_shared<Shared>())
{
    if (connection_ == nullptr)
        return;
    g_object_ref(connection_);
    // Never removed: a filter may still be running on the worker thread after
    // its removal, so it keeps its own reference to the shared state instead.
    g_dbus_connection_add_filter(connection_, record_message, new RecorderShared(shared_),
                                 free_shared);
    // The match rule makes the bus route the broadcasts to us.
    subscription_id_ = g_dbus_connection_signal_subscribe(
        connection_, nullptr, PROPERTIES_IFACE, "PropertiesChanged", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, ignore_signal, nullptr, nullptr);
    // The bus has seen the AddMatch once a later call of ours comes back.
    GVariant *id = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_clear_pointer(&id, g_variant_unref);
}

Recorder::~Recorder()
{
    if (connection_ == nullptr)
        return;
    g_dbus_connection_signal_unsubscribe(connection_, subscription_id_);
    g_object_unref(connection_);
}

void Recorder::clear()
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->events.clear();
}

std::vector<ChangedSignal> Recorder::signals(const std::string &path) const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    std::vector<ChangedSignal> out;
    for (const auto &event : shared_->events) {
        if (!event.is_reply && event.signal.path == path)
            out.push_back(event.signal);
    }
    return out;
}

std::vector<std::string> Recorder::summaries(const std::string &path) const
{
    std::vector<std::string> out;
    for (const auto &signal : signals(path))
        out.push_back(signal.interface + " " + signal.summary());
    return out;
}

size_t Recorder::count_before_reply(const std::string &path, guint32 serial) const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    size_t count = 0;
    for (const auto &event : shared_->events) {
        if (event.is_reply && event.reply_serial == serial)
            return count;
        if (!event.is_reply && event.signal.path == path)
            count++;
    }
    return 0; // the reply never came
}

bool Recorder::wait_for_count(const std::string &path, size_t count, int timeout_ms)
{
    return test::wait_until([&] { return signals(path).size() >= count; }, timeout_ms);
}

} // namespace e2e
