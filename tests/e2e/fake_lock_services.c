/* Test peer playing the desktop's lock services: the login manager on the system bus and the two
 * screen savers on the session bus. It answers GetSessionByPID and sends the lock signals named on
 * its standard input, one per line:
 *   sleep true|false, session-lock, other-session-lock, freedesktop true|false, gnome true|false
 * and prints "sent" after each. With --impostor it owns no names, so its signals come from a
 * sender that is not the service; it sends each both to everyone and to every other connection
 * of the bus on its own, which no match rule filters. It prints "ready" once its names are owned. */
#include <dbus/dbus.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char* kSessionPath = "/org/freedesktop/login1/session/_31";
static const char* kOtherSessionPath = "/org/freedesktop/login1/session/_32";

static DBusHandlerResult answer(DBusConnection* bus, DBusMessage* message, void* data) {
    (void)data;
    if (dbus_message_is_method_call(message, "org.freedesktop.login1.Manager", "GetSessionByPID")) {
        DBusMessage* reply = dbus_message_new_method_return(message);
        dbus_message_append_args(reply, DBUS_TYPE_OBJECT_PATH, &kSessionPath, DBUS_TYPE_INVALID);
        dbus_connection_send(bus, reply, NULL);
        dbus_message_unref(reply);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

static DBusConnection* connect_bus(DBusBusType type, const char** names, int owned) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* bus = dbus_bus_get(type, &error);
    if (!bus) {
        fprintf(stderr, "no bus: %s\n", error.message);
        return NULL;
    }
    for (; owned && *names; ++names) {
        if (dbus_bus_request_name(bus, *names, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            fprintf(stderr, "could not own %s\n", *names);
            dbus_error_free(&error);
        }
    }
    dbus_connection_add_filter(bus, answer, NULL, NULL);
    return bus;
}

static int impostor = 0;

static void send_signal(DBusConnection* bus, const char* destination, const char* path, const char* interface,
                        const char* member, int has_bool, dbus_bool_t value) {
    DBusMessage* signal = dbus_message_new_signal(path, interface, member);
    if (destination) dbus_message_set_destination(signal, destination);
    if (has_bool) dbus_message_append_args(signal, DBUS_TYPE_BOOLEAN, &value, DBUS_TYPE_INVALID);
    dbus_connection_send(bus, signal, NULL);
    dbus_message_unref(signal);
}

static void emit(DBusConnection* bus, const char* path, const char* interface, const char* member, int has_bool,
                 dbus_bool_t value) {
    send_signal(bus, NULL, path, interface, member, has_bool, value);
    if (impostor) {
        DBusMessage* call = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", "ListNames");
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, 2000, NULL);
        dbus_message_unref(call);
        char** names = NULL;
        int count = 0;
        if (reply && dbus_message_get_args(reply, NULL, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &names, &count, DBUS_TYPE_INVALID)) {
            for (int i = 0; i < count; ++i) {
                if (names[i][0] == ':' && strcmp(names[i], dbus_bus_get_unique_name(bus)) != 0) {
                    send_signal(bus, names[i], path, interface, member, has_bool, value);
                }
            }
            dbus_free_string_array(names);
        }
        if (reply) dbus_message_unref(reply);
    }
    dbus_connection_flush(bus);
}

int main(int argc, char** argv) {
    impostor = argc > 1 && strcmp(argv[1], "--impostor") == 0;
    int owned = !impostor;
    const char* system_names[] = {"org.freedesktop.login1", NULL};
    const char* session_names[] = {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver", NULL};
    DBusConnection* system = connect_bus(DBUS_BUS_SYSTEM, system_names, owned);
    DBusConnection* session = connect_bus(DBUS_BUS_SESSION, session_names, owned);
    if (!system || !session) return 1;
    printf("ready\n");
    fflush(stdout);

    char line[128];
    struct pollfd input = {STDIN_FILENO, POLLIN, 0};
    for (;;) {
        dbus_connection_read_write_dispatch(system, 20);
        dbus_connection_read_write_dispatch(session, 20);
        if (poll(&input, 1, 0) <= 0) continue;
        if (!fgets(line, sizeof line, stdin)) break;
        dbus_bool_t value = strstr(line, "true") != NULL;
        if (strncmp(line, "sleep", 5) == 0) {
            emit(system, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", 1, value);
        } else if (strncmp(line, "session-lock", 12) == 0) {
            emit(system, kSessionPath, "org.freedesktop.login1.Session", "Lock", 0, 0);
        } else if (strncmp(line, "other-session-lock", 18) == 0) {
            emit(system, kOtherSessionPath, "org.freedesktop.login1.Session", "Lock", 0, 0);
        } else if (strncmp(line, "freedesktop", 11) == 0) {
            emit(session, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", 1, value);
        } else if (strncmp(line, "gnome", 5) == 0) {
            emit(session, "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", 1, value);
        } else {
            continue;
        }
        printf("sent\n");
        fflush(stdout);
    }
    return 0;
}
