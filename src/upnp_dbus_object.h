#pragma once

// The common layer's object half: it serves each object from its one const
// descriptor: set-up, the connected, failure and disconnected handlers,
// teardown and the frame's readiness; the properties it answers Get and GetAll
// with; the manager's change ids it turns into PropertiesChanged; the methods
// it dispatches after the access check; and the legacy objects' writes kept
// pending until Sync. The object modules hold their descriptor, their method
// bodies and their pending values; this module holds, per object from set-up
// to teardown, its ready callback, registrations and parsed introspection.
// Where the objects behave differently (texts, log levels, what a failure
// leads to), the difference is a field of the descriptor, kept because the
// frame and the objects' callers rely on it.

#include <gio/gio.h>

#include "upnp_dbus_common.h"
#include "upnp_types.h"

// One method's body. A refusal fills error (G_DBUS_ERROR) and returns FALSE;
// the layer's one reply site turns either outcome into the reply.
typedef gboolean (*UpnpDbusMemberFunc)(GVariant *parameters, GError **error);

// The refusal of an argument or value of the wrong type, naming the type it
// came with; FALSE, for the method or write to return.
inline gboolean upnp_dbus_common_refuse_format(GError **error, GDBusError code,
                                               const char *argument, GVariant *value)
{
    g_set_error(error, G_DBUS_ERROR, code, "Unexpected '%s' argument format: %s", argument,
                g_variant_get_type_string(value));
    return FALSE;
}

// The refusal of a change that the settings file could not take: Failed,
// with the manager's words ("Cannot store the friendly name: No space left on
// device"); FALSE, for the method or write to return.
inline gboolean upnp_dbus_common_refuse_store(GError **error, const GError *failure)
{
    g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, failure->message);
    return FALSE;
}

// A property's bit in UpnpDbusProperty::follows.
#define UPNP_DBUS_FOLLOWS(id) (1u << (id))

// The manager's value of a property, in the form PropertiesChanged carries it
// (a new floating value); NULL when the manager holds none.
typedef GVariant *(*UpnpDbusRead)(void);

// Whose change ids an interface's properties follow.
typedef enum {
    UPNP_DBUS_STORE_NONE = 0,
    UPNP_DBUS_STORE_UPNP, // UpnpPropertyId
    UPNP_DBUS_STORE_NAT,  // UpnpNatPropertyId
} UpnpDbusStore;

// A legacy property's write: checked, then kept in the object's pending cell
// until Sync applies it; Get answers the pending value while there is one.
typedef enum {
    UPNP_DBUS_PENDING_NONE = 0, // not writable through the object
    UPNP_DBUS_PENDING_BOOLEAN,  // a "b", kept as a gboolean *
    UPNP_DBUS_PENDING_TEXT,     // an "ay" of at most max_bytes, kept as a gchar *
    UPNP_DBUS_PENDING_PORT,     // an "i" from 1 to 65535, kept as a gint32 *
} UpnpDbusPendingKind;

// A pending cell of any type, for UpnpDbusPending::cell.
template <typename T> inline gpointer *upnp_dbus_pending_cell(T **pending)
{
    return reinterpret_cast<gpointer *>(pending);
}

struct UpnpDbusPending {
    UpnpDbusPendingKind kind = {};
    // The object's pending value: a heap cell of the kind's type, NULL when
    // nothing is pending.
    gpointer *cell = NULL;
    gsize max_bytes = 0;        // TEXT
    const char *refusal = NULL; // TEXT, PORT: the refusal's first words
};

struct UpnpDbusProperty {
    const char *name = NULL;      // NULL ends a table
    const char *signature = NULL; // as the introspection declares it
    // Get answers this too, except that a text declared "ay" goes out as a
    // byte string, and a pending value wins.
    UpnpDbusRead read = NULL;
    // The change ids the property shows (UPNP_DBUS_FOLLOWS): announced once
    // per notification, however many of them it names.
    guint32 follows = 0;
    UpnpDbusPending pending = {};
};

struct UpnpDbusMethod {
    const char *name = NULL; // NULL ends a table
    UpnpDbusMemberFunc run = NULL;
    const char *action = NULL; // what the access check asks about, "<prefix>.<name>"
};

struct UpnpDbusInterface {
    const char *name = NULL; // NULL ends a list
    // Parsed when the object is registered; kept for its annotations.
    const char *introspection = NULL;
    const UpnpDbusProperty *properties = NULL; // NULL: none
    const UpnpDbusMethod *methods = NULL;
    UpnpDbusStore store = {};
    // Lines at the warning level, "<words>: <name or id>".
    const char *unknown_get_words = NULL;   // a Get of a property not in the table
    const char *unknown_id_words = NULL;    // a change id no property follows
    const char *missing_value_words = NULL; // a change without a value; NULL: skipped silently
    // The error line when PropertiesChanged could not be sent: "Failed to
    // emit <words>", and ", <id>" after them when emit_failure_names_id.
    const char *emit_failure_words = NULL;
    gboolean emit_failure_names_id = FALSE;
};

// A second set-up without a teardown in between.
typedef enum {
    UPNP_DBUS_SETUP_ONCE = 0,   // a programming error, stopped by an assertion
    UPNP_DBUS_SETUP_ALREADY_UP, // logged, answered TRUE, nothing changed
    UPNP_DBUS_SETUP_AGAIN,      // connects once more
} UpnpDbusSetupAgain;

// An interface that the connected handler could not register.
typedef enum {
    UPNP_DBUS_REGISTER_FAILURE_NOT_READY = 0, // the others go on; the frame is told FALSE
    UPNP_DBUS_REGISTER_FAILURE_DROP,          // the object gives up until torn down
    UPNP_DBUS_REGISTER_FAILURE_SILENT,        // it stops there; the frame is told nothing
} UpnpDbusRegisterFailure;

struct UpnpDbusObject {
    UpnpDbusObjectIndex index = {};
    const char *bus_name = NULL;
    const char *path = NULL;
    const UpnpDbusInterface *interfaces = NULL; // ended by a name of NULL

    // A call, read or write for another path or interface than the object's:
    // logged at this level (an int: the user level for errors lies outside
    // GLogLevelFlags' named range), a read's or write's line starting with
    // this word ("Invalid" or "Unrecognized"); a call's always says
    // "Unrecognized".
    int refusal_level = 0;
    const char *property_refusal_word = NULL;

    // A read of a property whose value the manager does not hold: the reply
    // (its "%s" the property's name), and the line "Failed to retrieve value
    // for <name>" at missing_level (0: none). missing_only_when_asked: GetAll's
    // reads (no error to fill) leave the value out without a line.
    const char *missing_reply = NULL;
    int missing_level = 0;
    gboolean missing_only_when_asked = FALSE;

    // Methods: the error line for a name not in the table ("<words>: <name>")
    // and its reply; the words put before a method's refusal (NULL: the
    // refusal as it stands).
    const char *unknown_method_words = NULL;
    const char *unknown_method_reply = NULL;
    const char *refusal_prefix = NULL;

    // Legacy writes: what Set<Property> is checked as ("<prefix>.Set<name>";
    // NULL: the object takes no writes), the refusal of a value of another
    // type, and the warning for a write of a property not in the table.
    const char *write_action_prefix = NULL;
    GDBusError wrong_type_error = {};
    const char *unknown_set_words = NULL;

    // Set-up: the error line when the common layer could not start it, what a
    // second set-up does, and whether a failed one still leaves the object
    // set up for its teardown to end.
    const char *setup_failed_words = NULL;
    UpnpDbusSetupAgain setup_again = {};
    const char *already_up_words = NULL; // UPNP_DBUS_SETUP_ALREADY_UP's error line
    gboolean failed_setup_stays = FALSE;
    // The failure handler's error line, after which the frame is told FALSE;
    // NULL: the object has no failure handler.
    const char *failure_words = NULL;
    // The connected handler: whether it checks the bus name it is given, and
    // what it says and does when an interface cannot be registered.
    gboolean checks_bus_name = FALSE;
    const char *parse_failure_words = NULL; // then a separator and GLib's message
    const char *parse_failure_separator = NULL;
    const char *register_failure_words = NULL;
    UpnpDbusRegisterFailure register_failure = {};
    // Teardown: the warning when the object was not set up (NULL: none), the
    // error line when unregistering fails (NULL: none), what becomes of the
    // pending values once the object is off the bus (NULL: nothing), and
    // whether the frame is told FALSE.
    const char *teardown_unset_words = NULL;
    const char *unregister_failure_words = NULL;
    void (*settle_pending)(void) = NULL;
    gboolean reports_teardown = FALSE;
};

// Starts the object: the common layer connects and owns its name, and runs
// the layer's handlers for it, which register its interfaces, announce its
// manager's changes and tell the frame through ready_callback. FALSE (logged)
// when the common layer could not start.
gboolean upnp_dbus_object_setup(const UpnpDbusObject *object, UpnpDbusReadyCallback ready_callback);
// Ends the object: no more announcements, its registrations removed (newest
// first), its pending values settled, the frame told, its connection ended.
void upnp_dbus_object_teardown(const UpnpDbusObject *object);

// The vtable that serves the object at index: its handlers find the
// descriptor by the index, so they need no user data.
const GDBusInterfaceVTable *upnp_dbus_object_vtable(const UpnpDbusObject *object);

// The change callback of the object's interfaces that follow store: it turns
// the ids into PropertiesChanged, one per property.
UpnpPropertyChangedCallback upnp_dbus_object_change_callback(const UpnpDbusObject *object,
                                                             UpnpDbusStore store);

// The interface's row for property_name; NULL when there is none.
const UpnpDbusProperty *upnp_dbus_object_find_property(const UpnpDbusInterface *interface,
                                                       const char *property_name);

// Frees every pending value of the object's interfaces.
void upnp_dbus_object_discard_pending(const UpnpDbusObject *object);

// Sync's handing of one pending value to its setter: TRUE when the value is
// done with (taken, or refused as invalid and so dropped); FALSE when the
// settings file could not take it: it stays pending for the next Sync, and
// *failure (consumed) joins the Sync's answer in *failures.
gboolean upnp_dbus_object_settled(gboolean taken, GError **failure, GError **failures);

// A pending boolean or text handed to its setter, and cleared once settled.
void upnp_dbus_object_apply_boolean(gboolean **pending,
                                    gboolean (*set)(gboolean value, GError **error),
                                    GError **failures);
void upnp_dbus_object_apply_text(gchar **pending,
                                 gboolean (*set)(const char *value, GError **error),
                                 GError **failures);
