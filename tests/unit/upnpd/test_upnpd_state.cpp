// The daemon's description text and the state it keeps across starts.

#include "description.h"
#include "state.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>

namespace
{

// Gives each test its own directory with the state file in it. The state calls take no handle, so
// a test must close what it opened before the next one starts.
class State : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir_ = g_dir_make_tmp("upnpd-state.XXXXXX", NULL);
        ASSERT_NE(dir_, nullptr);
        // Must be the name upnpd_state_open uses inside the directory, since tests plant damaged
        // files here.
        path_ = std::string(dir_) + "/state";
    }
    void TearDown() override
    {
        upnpd_state_close();
        g_remove(path_.c_str());
        // g_rmdir removes only an empty directory, so the file has to go first.
        g_rmdir(dir_);
        g_free(dir_);
    }
    void write(const std::string &text)
    {
        ASSERT_TRUE(g_file_set_contents(path_.c_str(), text.c_str(), -1, NULL));
    }
    // Stands for a daemon restart. The machine-id path does not exist, so the host's own id cannot
    // influence the UDN.
    void reopen(const char *serial = NULL)
    {
        upnpd_state_close();
        ASSERT_TRUE(upnpd_state_open(dir_, serial, "/nonexistent/machine-id"));
    }
    gchar *dir_ = NULL;
    std::string path_;
};

TEST_F(State, UdnIsKeptBootIdRaisedAndConfigIdMovesOnlyWithTheDescription)
{
    reopen("0042");
    g_autofree gchar *from_serial = upnpd_state_udn_from("0042");
    const std::string udn = upnpd_state_udn();
    EXPECT_EQ(udn, from_serial);
    // The 5 skips "uuid:", leaving the bare UUID.
    EXPECT_TRUE(g_uuid_string_is_valid(udn.c_str() + 5)) << udn;
    EXPECT_EQ(upnpd_state_boot_id(), 1);
    guint32 first = upnpd_state_config_id("body A");
    EXPECT_EQ(upnpd_state_config_id("body A"), first);

    // A later serial number, or none, does not move the UDN.
    reopen("9999");
    EXPECT_EQ(upnpd_state_udn(), udn);
    EXPECT_EQ(upnpd_state_boot_id(), 2);
    EXPECT_EQ(upnpd_state_config_id("body A"), first);
    // A new description raises the id by one; after the next start the same text must give the
    // same id, so the description is remembered in the file.
    EXPECT_EQ(upnpd_state_config_id("body B"), first + 1);
    reopen();
    EXPECT_EQ(upnpd_state_config_id("body B"), first + 1);
}

// At its maximum the boot id goes back to 1, but the config id goes back to 0. Negative or
// unreadable numbers restart at 1, and a UDN that is no UUID is replaced.
TEST_F(State, IdsWrapWithinTheirRangesAndDamageIsRepaired)
{
    struct Case {
        const char *file;
        gint32 boot_id;
        guint32 config_id; // for a new description
        bool same_udn;
    } cases[] = {
        {"[Device]\nUDN=uuid:00000000-0000-5000-8000-000000000000\nBootId=2147483647\n"
         "ConfigId=16777215\nDescription=x\n",
         1, 0, true},
        {"[Device]\nUDN=uuid:00000000-0000-5000-8000-000000000000\nBootId=-5\nConfigId=-1\n", 1, 1,
         true},
        {"[Device]\nUDN=machine-id-in-the-clear\nBootId=abc\n", 1, 1, false},
        {"\x01\x02 not a key file", 1, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        // The state of the previous case is still open here, so closing it in reopen must not
        // write it back over this file.
        write(c.file);
        reopen();
        EXPECT_EQ(upnpd_state_boot_id(), c.boot_id);
        EXPECT_EQ(upnpd_state_config_id("another body"), c.config_id);
        EXPECT_EQ(std::string(upnpd_state_udn()) == "uuid:00000000-0000-5000-8000-000000000000",
                  c.same_udn);
        EXPECT_TRUE(g_str_has_prefix(upnpd_state_udn(), "uuid:"));
    }
}

TEST(Description, TextIsEscapedOrLeftOut)
{
    // Markup is escaped. Unusable text, here a control byte, NULL, an empty string and invalid
    // UTF-8, gives a fixed word for manufacturer and model name, while model number and serial
    // number are left out.
    UpnpdDeviceFacts facts = {"A <b> & \"c\"", "Brand\x7f", NULL, "", "\xff\xfe"};
    g_autofree gchar *body = upnpd_description_body(&facts, "uuid:x");
    std::string text = body;
    EXPECT_NE(text.find("<friendlyName>A &lt;b&gt; &amp; &quot;c&quot;</friendlyName>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<manufacturer>Unknown</manufacturer>"), std::string::npos) << text;
    EXPECT_NE(text.find("<modelName>Device</modelName>"), std::string::npos) << text;
    EXPECT_EQ(text.find("modelNumber"), std::string::npos) << text;
    EXPECT_EQ(text.find("serialNumber"), std::string::npos) << text;
    g_autofree gchar *document = upnpd_description_document(body, 7);
    EXPECT_NE(std::string(document).find("configId=\"7\""), std::string::npos);
}

} // namespace
