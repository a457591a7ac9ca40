#include "fake_dbus_common.h"

#include "upnp_dbus_common.h"

namespace
{

struct RecordedCall {
    gchar *service;
    gchar *path;
    gchar *interface;
    gchar *method;
    GVariant *parameters;
};

GVariant *scripted_reply;
RecordedCall last_call;
guint call_count;

void clear_last_call(void)
{
    g_clear_pointer(&last_call.service, g_free);
    g_clear_pointer(&last_call.path, g_free);
    g_clear_pointer(&last_call.interface, g_free);
    g_clear_pointer(&last_call.method, g_free);
    g_clear_pointer(&last_call.parameters, g_variant_unref);
}

} // namespace

void fake_dbus_common_reset(void)
{
    g_clear_pointer(&scripted_reply, g_variant_unref);
    clear_last_call();
    call_count = 0;
}

void fake_dbus_common_set_reply(GVariant *reply)
{
    g_clear_pointer(&scripted_reply, g_variant_unref);
    if (reply != NULL)
        scripted_reply = g_variant_ref_sink(reply);
}

guint fake_dbus_common_call_count(void)
{
    return call_count;
}

const char *fake_dbus_common_last_service(void)
{
    return last_call.service;
}

const char *fake_dbus_common_last_path(void)
{
    return last_call.path;
}

const char *fake_dbus_common_last_interface(void)
{
    return last_call.interface;
}

const char *fake_dbus_common_last_method(void)
{
    return last_call.method;
}

GVariant *fake_dbus_common_last_parameters(void)
{
    return last_call.parameters;
}

GVariant *upnp_dbus_common_call_method_sync(const char *service, const char *path,
                                            const char *interface, const char *method,
                                            GVariant *parameters)
{
    clear_last_call();
    call_count++;
    last_call.service = g_strdup(service);
    last_call.path = g_strdup(path);
    last_call.interface = g_strdup(interface);
    last_call.method = g_strdup(method);
    if (parameters != NULL)
        last_call.parameters = g_variant_ref_sink(parameters);
    return scripted_reply != NULL ? g_variant_ref(scripted_reply) : NULL;
}
