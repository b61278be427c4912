#include "events.h"

#include <dbus/dbus.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace host::lock_events {
namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr int kCallTimeoutMs = 5000;

struct Watch {
    const char* service;  // the well-known name whose owner alone may send it
    const char* interface;
    const char* member;
    std::string path;  // empty: any object path
    bool needs_true;   // the first argument must be a boolean true
    Cause cause;
};

struct Connection {
    DBusConnection* bus = nullptr;
    std::vector<Watch> watches;
    // The unique name that owns each watched service now, empty while nobody does.
    std::map<std::string, std::string, std::less<>> owners;
    LockCallback on_lock;
};

// Narrows delivery to broadcasts from the service's current owner. A signal sent to this
// connection alone matches no rule and arrives all the same, so on_message checks the sender too.
bool add_rule(DBusConnection* bus, const Watch& watch) {
    std::string rule = std::string("type='signal',sender='") + watch.service + "',interface='" + watch.interface +
                       "',member='" + watch.member + "'";
    if (!watch.path.empty()) rule += ",path='" + watch.path + "'";
    DBusError error;
    dbus_error_init(&error);
    dbus_bus_add_match(bus, rule.c_str(), &error);
    bool added = !dbus_error_is_set(&error);
    dbus_error_free(&error);
    return added;
}

// Follows who owns `service`: the bus's NameOwnerChanged first, so that no change between the
// question and its answer is missed, then the owner now.
void follow_owner(Connection& connection, const char* service) {
    if (connection.owners.contains(service)) return;
    std::string rule = std::string("type='signal',sender='") + DBUS_SERVICE_DBUS + "',interface='" +
                       DBUS_INTERFACE_DBUS + "',member='NameOwnerChanged',arg0='" + service + "'";
    DBusError error;
    dbus_error_init(&error);
    dbus_bus_add_match(connection.bus, rule.c_str(), &error);
    dbus_error_free(&error);

    std::string owner;
    DBusMessage* call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner");
    if (call && dbus_message_append_args(call, DBUS_TYPE_STRING, &service, DBUS_TYPE_INVALID)) {
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection.bus, call, kCallTimeoutMs, &error);
        const char* name = nullptr;
        if (reply && dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) && name) owner = name;
        if (reply) dbus_message_unref(reply);
        dbus_error_free(&error);
    }
    if (call) dbus_message_unref(call);
    connection.owners[service] = owner;
}

// A change of owner, from the bus itself; nobody else can send as the bus.
bool take_owner_change(Connection& connection, DBusMessage* message) {
    if (!dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) return false;
    if (!dbus_message_has_sender(message, DBUS_SERVICE_DBUS)) return true;
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    DBusError error;
    dbus_error_init(&error);
    if (dbus_message_get_args(message, &error, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner, DBUS_TYPE_STRING,
                              &new_owner, DBUS_TYPE_INVALID)) {
        if (auto known = connection.owners.find(name); known != connection.owners.end()) known->second = new_owner;
    }
    dbus_error_free(&error);
    return true;
}

bool from_owner(const Connection& connection, DBusMessage* message, const Watch& watch) {
    const char* sender = dbus_message_get_sender(message);
    auto owner = connection.owners.find(watch.service);
    return sender && owner != connection.owners.end() && !owner->second.empty() && owner->second == sender;
}

DBusHandlerResult on_message(DBusConnection*, DBusMessage* message, void* data) {
    auto* connection = static_cast<Connection*>(data);
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_SIGNAL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (take_owner_change(*connection, message)) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    for (const auto& watch : connection->watches) {
        if (!dbus_message_is_signal(message, watch.interface, watch.member)) continue;
        if (!watch.path.empty() && !dbus_message_has_path(message, watch.path.c_str())) continue;
        if (!from_owner(*connection, message, watch)) continue;
        if (watch.needs_true) {
            DBusMessageIter args;
            dbus_bool_t value = FALSE;
            if (!dbus_message_iter_init(message, &args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_BOOLEAN) {
                continue;
            }
            dbus_message_iter_get_basic(&args, &value);
            if (!value) continue;
        }
        (*connection->on_lock)(watch.cause);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

DBusConnection* open_private(DBusBusType type) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* bus = dbus_bus_get_private(type, &error);
    dbus_error_free(&error);
    if (bus) dbus_connection_set_exit_on_disconnect(bus, FALSE);
    return bus;
}

void close_private(DBusConnection* bus) {
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
}

// The object path of a login-manager call answering with one, or empty.
std::string call_for_path(DBusConnection* bus, DBusMessage* call) {
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, kCallTimeoutMs, &error);
    dbus_message_unref(call);
    std::string path;
    if (reply) {
        const char* value = nullptr;
        if (dbus_message_get_args(reply, &error, DBUS_TYPE_OBJECT_PATH, &value, DBUS_TYPE_INVALID) && value) path = value;
        dbus_message_unref(reply);
    }
    dbus_error_free(&error);
    return path;
}

// The program's own login session. A program started inside a user service scope belongs to no
// session by process id; then the session the desktop names, then the one the login manager
// picks for the caller.
std::string own_session(DBusConnection* bus) {
    DBusMessage* by_pid = dbus_message_new_method_call(kLogin, kLoginPath, kManager, "GetSessionByPID");
    dbus_uint32_t pid = static_cast<dbus_uint32_t>(::getpid());
    dbus_message_append_args(by_pid, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID);
    std::string path = call_for_path(bus, by_pid);
    if (!path.empty()) return path;
    for (const char* id : std::initializer_list<const char*>{std::getenv("XDG_SESSION_ID"), "auto"}) {
        if (!id || !*id) continue;
        DBusMessage* by_id = dbus_message_new_method_call(kLogin, kLoginPath, kManager, "GetSession");
        dbus_message_append_args(by_id, DBUS_TYPE_STRING, &id, DBUS_TYPE_INVALID);
        path = call_for_path(bus, by_id);
        if (!path.empty()) return path;
    }
    return {};
}

std::unique_ptr<Connection> system(LockCallback on_lock) {
    DBusConnection* bus = open_private(DBUS_BUS_SYSTEM);
    if (!bus) return nullptr;
    auto connection = std::make_unique<Connection>(Connection{bus, {}, {}, std::move(on_lock)});
    Watch sleep{kLogin, kManager, "PrepareForSleep", "", true, Cause::Sleep};
    if (!add_rule(bus, sleep)) {
        close_private(bus);
        return nullptr;
    }
    connection->watches.push_back(sleep);
    follow_owner(*connection, kLogin);
    if (std::string session = own_session(bus); !session.empty()) {
        Watch lock{kLogin, kSession, "Lock", session, false, Cause::ScreenLock};
        if (add_rule(bus, lock)) connection->watches.push_back(lock);
    }
    dbus_connection_add_filter(bus, on_message, connection.get(), nullptr);
    return connection;
}

std::unique_ptr<Connection> session(LockCallback on_lock) {
    DBusConnection* bus = open_private(DBUS_BUS_SESSION);
    if (!bus) return nullptr;
    auto connection = std::make_unique<Connection>(Connection{bus, {}, {}, std::move(on_lock)});
    for (const char* saver : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"}) {
        Watch active{saver, saver, "ActiveChanged", "", true, Cause::ScreenLock};
        if (!add_rule(bus, active)) continue;
        connection->watches.push_back(active);
        follow_owner(*connection, saver);
    }
    dbus_connection_add_filter(bus, on_message, connection.get(), nullptr);
    return connection;
}

// Hands out what has been read: messages that arrived with a call's answer, or in one read.
void dispatch(DBusConnection* bus) {
    while (dbus_connection_dispatch(bus) == DBUS_DISPATCH_DATA_REMAINS) {
    }
}

// Reads and writes what the connection is ready for, and hands it out. A connection that is gone
// for good is dropped, so the loop never wakes for it again.
void serve(std::unique_ptr<Connection>& connection) {
    if (!dbus_connection_read_write(connection->bus, 0) || !dbus_connection_get_is_connected(connection->bus)) {
        close_private(connection->bus);
        connection.reset();
        return;
    }
    dispatch(connection->bus);
}

// Sleeps until one of the buses has traffic: signals come seldom, and nothing else is due.
void serve_until_both_gone(std::unique_ptr<Connection> system_bus, std::unique_ptr<Connection> session_bus) {
    std::unique_ptr<Connection>* connections[] = {&system_bus, &session_bus};
    for (auto* connection : connections) {
        if (*connection) dispatch((*connection)->bus);
    }
    while (system_bus || session_bus) {
        pollfd watched[2];
        std::unique_ptr<Connection>* owners[2];
        nfds_t count = 0;
        for (auto* connection : connections) {
            int fd = -1;
            if (!*connection || !dbus_connection_get_unix_fd((*connection)->bus, &fd)) continue;
            const short writing = dbus_connection_has_messages_to_send((*connection)->bus) ? POLLOUT : 0;
            watched[count] = {fd, static_cast<short>(POLLIN | writing), 0};
            owners[count++] = connection;
        }
        if (count == 0) return;
        if (::poll(watched, count, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (watched[i].revents) serve(*owners[i]);
        }
    }
}

}  // namespace

std::string_view to_string(Cause cause) {
    switch (cause) {
        case Cause::Sleep: return "sleep";
        case Cause::ScreenOff: return "screen-off";
        case Cause::ScreenLock: return "screen-lock";
        case Cause::UserSwitch: return "user-switch";
    }
    return "screen-lock";
}

void platform::install(LockCallback on_lock) {
    try {
        std::thread thread([on_lock = std::move(on_lock)]() mutable {
            auto system_bus = system(on_lock);
            auto session_bus = session(on_lock);
            on_lock.reset();
            serve_until_both_gone(std::move(system_bus), std::move(session_bus));
        });
        // Thread names hold 15 bytes.
        pthread_setname_np(thread.native_handle(), "bryndlemar-lock");
        thread.detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace host::lock_events
