#pragma once

// The root device's description document, built from the settings and the
// device facts. Text from outside goes in XML-escaped; text that is not valid
// UTF-8 or holds control characters is left out, and the elements that UPnP
// requires fall back to neutral values.

#include <glib.h>

struct UpnpdDeviceFacts {
    const char *friendly_name;
    const char *brand;           // manufacturer
    const char *prod_short_name; // modelName
    const char *prod_nbr;        // modelNumber
    const char *serial_number;   // serialNumber
};

constexpr const char *UPNPD_DEVICE_TYPE = "urn:schemas-upnp-org:device:Basic:1";

// The document without its configId: what a change of the description is
// judged by. New string.
gchar *upnpd_description_body(const UpnpdDeviceFacts *facts, const char *udn);
// The served document: body with configId. New string.
gchar *upnpd_description_document(const char *body, guint32 config_id);
// text usable as it stands: valid UTF-8, no control characters, not only blanks.
gboolean upnpd_description_text_usable(const char *text);
