// What upnpd reads from outside for NAT traversal: its services file (the
// device maker's) and a gateway's description and SOAP answers (the LAN's).

#include "igd.h"
#include "services_conf.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

// stderr while `run` runs, where upnpd logs.
std::string stderr_of(const std::function<void()> &run)
{
    // Empties the stdio buffer first, so that earlier text goes to the real stderr and not into
    // the captured file.
    fflush(stderr);
    g_autofree gchar *path = g_build_filename(g_get_tmp_dir(), "nat-parse-XXXXXX", NULL);
    int fd = g_mkstemp(path);
    // The redirection works on descriptor 2 itself, so it catches stdio and direct writes alike;
    // saved keeps the real stderr for the way back.
    int saved = dup(2);
    dup2(fd, 2);
    run();
    // Must come before descriptor 2 is restored, or text still buffered would miss the file.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    std::string out = test::read_file(path);
    unlink(path);
    return out;
}

std::vector<std::string> load(const std::string &contents, std::string *log)
{
    g_autofree gchar *path = g_build_filename(g_get_tmp_dir(), "upnpd-conf-XXXXXX", NULL);
    int fd = g_mkstemp(path);
    close(fd);
    g_file_set_contents(path, contents.c_str(), (gssize)contents.size(), NULL);
    std::vector<std::string> out;
    *log = stderr_of([&] {
        g_autoptr(GPtrArray) services = upnpd_services_load(path);
        for (guint i = 0; i < services->len; i++) {
            const UpnpdService *s = static_cast<UpnpdService *>(services->pdata[i]);
            // One string per service, such as "voice UDP 5060 voice". These are copies, since the
            // array is freed when the lambda ends.
            out.push_back(std::string(s->name) + " " + s->protocol + " " +
                          std::to_string(s->internal_port) + " " + s->description);
        }
    });
    unlink(path);
    return out;
}

TEST(ServicesFile, ReadsEachGoodGroupAndNamesEachBadOne)
{
    // 0 and 65536 lie just outside the valid ports, 80x has trailing text, and tcp shows that the
    // protocol's case counts. Without a Description the name stands in, as for voice. Of two
    // groups with the same protocol and port the first is kept and the second named in the log.
    // The tab in a description reaches the file as a backslash and a t, the key file's escape for
    // it, and is refused as not printable. An empty file is no error.
    struct Case {
        const char *file;
        std::vector<std::string> services;
        const char *warning; // in the log, or NULL for none
    } cases[] = {
        {"[Service web]\nProtocol=TCP\nInternalPort=8080\nDescription=Web UI\n"
         "[Service voice]\nProtocol=UDP\nInternalPort=5060\n",
         {"web TCP 8080 Web UI", "voice UDP 5060 voice"},
         NULL},
        {"[Service a]\nProtocol=tcp\nInternalPort=1\n", {}, "[Service a]"},
        {"[Service a]\nProtocol=TCP\nInternalPort=0\n", {}, "InternalPort is not a port"},
        {"[Service a]\nProtocol=TCP\nInternalPort=65536\n", {}, "InternalPort is not a port"},
        {"[Service a]\nProtocol=TCP\nInternalPort=80x\n", {}, "InternalPort is not a port"},
        {"[Service a]\nProtocol=TCP\n", {}, "InternalPort is not a port"},
        {"[Service a]\nProtocol=TCP\nInternalPort=80\nDescription=a\\tb\n",
         {},
         "Description is too long or not printable"},
        {"[Service a]\nProtocol=TCP\nInternalPort=80\n[Service b]\nProtocol=TCP\nInternalPort=80\n",
         {"a TCP 80 a"},
         "[Service b]"},
        {"[Other]\nProtocol=TCP\nInternalPort=80\n", {}, "[Other]"},
        {"[Service ]\nProtocol=TCP\nInternalPort=80\n", {}, "the name is empty"},
        {"not a key file\n", {}, "cannot read"},
        {"", {}, NULL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::string log;
        EXPECT_EQ(load(c.file, &log), c.services);
        if (c.warning == NULL)
            EXPECT_EQ(log, "");
        else
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }
}

TEST(ServicesFile, TheShippedSampleMapsNothingAndAMissingFileIsEmpty)
{
    std::string log;
    EXPECT_TRUE(load(test::read_file(std::string(SOURCE_DIR) + "/data/upnpd.conf"), &log).empty());
    EXPECT_EQ(log, "");
    // A missing file gives an array of length 0, not NULL, so a caller can loop over it without a
    // check.
    g_autoptr(GPtrArray) none = upnpd_services_load("/nonexistent/upnpd.conf");
    EXPECT_EQ(none->len, 0u);
}

// Relative control URLs are resolved against this address, and its host is the one a control URL
// must stay on.
const char *const LOCATION = "http://10.77.0.1:5000/rootDesc.xml";

// The services sit in a device inside the root's device, so the parser has to descend through
// deviceList to find them. base goes directly under root, where URLBase belongs.
std::string description(const std::string &services, const std::string &base = "")
{
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + base +
           "<device><deviceList><device><serviceList>" + services +
           "</serviceList></device></deviceList></device></root>";
}

std::string service(const std::string &type, const std::string &control)
{
    return "<service><serviceType>urn:schemas-upnp-org:service:" + type +
           "</serviceType><controlURL>" + control + "</controlURL></service>";
}

TEST(GatewayDescription, PicksTheBestServiceOnTheDescriptionsHost)
{
    struct Case {
        std::string xml;
        const char *type;    // NULL: refused
        const char *control; // or the error's text
    } cases[] = {
        {description(service("WANPPPConnection:1", "/ppp") + service("WANIPConnection:1", "/ip1") +
                     service("WANIPConnection:2", "/ip2")),
         "urn:schemas-upnp-org:service:WANIPConnection:2", "http://10.77.0.1:5000/ip2"},
        {description(service("WANPPPConnection:1", "ctl/ppp")),
         "urn:schemas-upnp-org:service:WANPPPConnection:1", "http://10.77.0.1:5000/ctl/ppp"},
        {description(service("WANIPConnection:1", "/c"),
                     "<URLBase>http://10.77.0.1:6000/</URLBase>"),
         "urn:schemas-upnp-org:service:WANIPConnection:1", "http://10.77.0.1:6000/c"},
        {description(service("WANIPConnection:1", "http://10.77.0.99/c")), NULL,
         "the control URL is not on the host of the description"},
        {description(service("WANIPConnection:1", "/c"), "<URLBase>http://10.77.0.99/</URLBase>"),
         NULL, "the control URL is not on the host of the description"},
        {description(service("WANIPConnection:1", "file:///etc/passwd")), NULL,
         "the control URL is not an HTTP URL"},
        {description(service("Layer3Forwarding:1", "/c")), NULL,
         "the device has no WAN connection service"},
        {description(service("WANIPConnection:1", "")), NULL,
         "the device has no WAN connection service"},
        {"<root><device>", NULL, "the description is not a UPnP description"},
        {"<html></html>", NULL, "the description is not a UPnP description"},
        {std::string(4096, '\xff'), NULL, "the description is not a UPnP description"},
        // Deeper than any gateway nests: not walked, so nothing found.
        {"<root>" + std::string(2000, '<') + "</root>", NULL,
         "the description is not a UPnP description"},
    };
    for (const Case &c : cases) {
        // Cut to 160 bytes and made printable, as some cases are thousands of bytes long or no
        // text at all.
        SCOPED_TRACE(test::printable(c.xml.substr(0, 160)));
        g_autoptr(GError) error = NULL;
        g_autoptr(UpnpdIgd) igd =
            upnpd_igd_parse_description(LOCATION, c.xml.data(), c.xml.size(), &error);
        if (c.type == NULL) {
            // Fatal, because error is only set when the call failed, and the next line reads its
            // message.
            ASSERT_EQ(igd, nullptr);
            EXPECT_STREQ(error->message, c.control);
            continue;
        }
        ASSERT_NE(igd, nullptr) << error->message;
        EXPECT_STREQ(igd->service_type, c.type);
        EXPECT_STREQ(igd->control_url, c.control);
        EXPECT_STREQ(igd->host, "10.77.0.1");
    }
}

std::string envelope(const std::string &body)
{
    return "<?xml version=\"1.0\"?><s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" +
           body + "</s:Body></s:Envelope>";
}

TEST(GatewayAnswer, OutArgumentsOrTheGatewaysErrorCode)
{
    struct Case {
        guint status;
        std::string xml;
        int code;             // 0: success
        const char *expected; // the out argument NewExternalIPAddress, or the message
    } cases[] = {
        {200,
         envelope("<u:GetExternalIPAddressResponse xmlns:u=\"x\"><NewExternalIPAddress> 10.99.0.1 "
                  "</NewExternalIPAddress></u:GetExternalIPAddressResponse>"),
         0, "10.99.0.1"},
        {500,
         envelope("<s:Fault><detail><UPnPError><errorCode>718</errorCode><errorDescription>"
                  "ConflictInMappingEntry</errorDescription></UPnPError></detail></s:Fault>"),
         718, "UPnP error 718 (ConflictInMappingEntry)"},
        {500,
         envelope("<s:Fault><detail><UPnPError><errorCode>7</errorCode></UPnPError></detail>"
                  "</s:Fault>"),
         UPNPD_IGD_ERROR_HTTP, "HTTP status 500"},
        {404, "not found", UPNPD_IGD_ERROR_HTTP, "HTTP status 404"},
        {200, envelope("<u:OtherResponse/>"), UPNPD_IGD_ERROR_MALFORMED,
         "the answer holds no response"},
        {200, "<s:Envelope><broken", UPNPD_IGD_ERROR_MALFORMED, "the answer is not XML"},
        {200,
         envelope("<u:GetExternalIPAddressResponse xmlns:u=\"x\"><NewExternalIPAddress>" +
                  std::string(300, 'a') +
                  "</NewExternalIPAddress></u:GetExternalIPAddressResponse>"),
         UPNPD_IGD_ERROR_MALFORMED, "an out argument is too long"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.xml.substr(0, 120));
        g_autoptr(GError) error = NULL;
        g_autoptr(GHashTable) out = upnpd_igd_parse_answer("GetExternalIPAddress", c.status,
                                                           c.xml.data(), c.xml.size(), &error);
        if (c.code == 0) {
            ASSERT_NE(out, nullptr) << error->message;
            EXPECT_STREQ(
                static_cast<const char *>(g_hash_table_lookup(out, "NewExternalIPAddress")),
                c.expected);
            continue;
        }
        ASSERT_EQ(out, nullptr);
        // UPnP codes such as 718 and the UPNPD_IGD_ERROR_ values share this one field, so the
        // table needs a single column and keeps 0 for success.
        EXPECT_EQ(error->code, c.code);
        EXPECT_STREQ(error->message, c.expected);
    }
}

} // namespace
