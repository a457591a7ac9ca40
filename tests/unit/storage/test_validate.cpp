/*
 * Runs tables of good and bad input through the validators and the log escaping. The text
 * validators share one helper, which checks the verdict together with the exact warning, or the
 * absence of one, for each input. The port checks have their own loops because they take numbers
 * or hand back a result and an error. Where one input breaks several rules, the expected message
 * fixes the order in which the rules are tested.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "test_support.h"
#include "upnp_log.h"
#include "upnp_validate_utils.h"

namespace
{

// The limit counts bytes: 32 two-byte letters make 64 bytes and are refused with this message.
const char LONGER[] = "[UPnP] Friendlyname is longer than 63 characters";
const char QUOTE[] = "[UPnP] Friendlyname contains '";
const char NOT_UTF8[] = "[UPnP] Friendlyname is not valid UTF-8";
const char BAD_IPV4[] = "[UPnP] Provided ip address is not a valid IPv4 address";

// The offending byte is shown as a visible escape.
std::string control(const char *shown)
{
    // The argument is the escape as it should appear in the log, so "\\t" stands for a backslash
    // followed by the letter t.
    return std::string("[UPnP] Friendlyname contains control characters, ") + shown;
}

std::string repeat(const std::string &unit, int times)
{
    std::string out;
    for (int i = 0; i < times; i++)
        out += unit;
    return out;
}

struct TextCase {
    std::string input;
    bool valid;
    std::string warning; // empty: no line at all
};

// Takes the validator as a function pointer. Inputs are passed through c_str(), so a case cannot
// hold text beyond a NUL byte.
void expect_verdicts(const std::vector<TextCase> &cases, gboolean (*validate)(const char *))
{
    for (const auto &c : cases) {
        // Created anew for each input, so the line count below belongs to that input alone.
        test::LogCapture log;
        // Comparing a gboolean with a bool accepts just 0 and 1; another non-zero result would
        // fail even for valid input.
        EXPECT_EQ(validate(c.input.c_str()), c.valid) << "input: " << c.input;
        if (c.warning.empty()) {
            EXPECT_TRUE(log.lines().empty()) << "input: " << c.input << "\n" << log.dump();
            continue;
        }
        // Guards the indexing below. On failure it leaves this helper, so the remaining cases of
        // the table are not run.
        ASSERT_EQ(log.lines().size(), 1u) << "input: " << c.input << "\n" << log.dump();
        EXPECT_EQ(log.lines()[0].level, G_LOG_LEVEL_WARNING);
        EXPECT_EQ(log.lines()[0].message, c.warning) << "input: " << c.input;
    }
}

// Length comes first, then a scan in which the first quote or control byte decides, then the
// encoding. So "\xc3'" is reported for its quote although it is also broken UTF-8. Empty text and
// double quotes pass.
TEST(ValidateFriendlyname, LengthBytesControlQuoteAndEncoding)
{
    const std::string e_acute = "\xc3\xa9";
    expect_verdicts(
        {
            {"", true, ""},
            {"Lobby - S1", true, ""},
            {"\"\"", true, ""},
            {repeat("a", 63), true, ""},
            {repeat("a", 64), false, LONGER},
            {repeat(e_acute, 31), true, ""},        // 62 bytes
            {repeat(e_acute, 32), false, LONGER},   // 64 bytes, 32 characters
            {repeat("\xe2\x82\xac", 21), true, ""}, // 63 bytes of three-byte characters
            {repeat("a", 63) + "'", false, LONGER}, // length is tested first
            {"a\tb", false, control("\\t")},
            {"end\r", false, control("\\r")},
            {"x\x1b", false, control("\\x1b")},
            {"del\x7f", false, control("\\x7f")},
            {"a\nerror: forged", false, control("\\n")},
            {"\x01", false, control("\\x01")},
            {"it's", false, QUOTE},
            {"a'\tb", false, QUOTE}, // the first offending byte decides
            {"a\t'b", false, control("\\t")},
            {"\x80", false, NOT_UTF8},         // lone continuation byte
            {"ab\xc3", false, NOT_UTF8},       // truncated two-byte sequence
            {"\xc0\xaf", false, NOT_UTF8},     // overlong '/'
            {"\xed\xa0\x80", false, NOT_UTF8}, // UTF-16 surrogate
            {"\xc3'", false, QUOTE},           // encoding is tested last
            {"\xff\t", false, control("\\t")},
        },
        upnp_validate_utils_friendlyname);
}

// An empty address is valid and silent. Leading zeros, hex parts, surrounding blanks and IPv6 are
// refused, each with the same warning.
TEST(ValidateIpv4, EmptyOrDottedQuad)
{
    expect_verdicts(
        {
            {"", true, ""},
            {"192.168.1.1", true, ""},
            {"0.0.0.0", true, ""},
            {"255.255.255.255", true, ""},
            {"256.1.1.1", false, BAD_IPV4},
            {"1.2.3", false, BAD_IPV4},
            {"1.2.3.4.5", false, BAD_IPV4},
            {" 1.2.3.4", false, BAD_IPV4},
            {"1.2.3.4 ", false, BAD_IPV4},
            {"01.2.3.4", false, BAD_IPV4},
            {"0x1.2.3.4", false, BAD_IPV4},
            {"::1", false, BAD_IPV4},
            {"a.b.c.d", false, BAD_IPV4},
        },
        upnp_validate_utils_ipv4_address);
}

// Accepts the bare words or a matching pair of quotes, and refuses without logging, so reporting
// is left to the caller. The storage loader strips one pair first, which is why a value such as
// "'yes'" still passes there with its inner quotes.
TEST(ValidateYesOrNo, ExactlySixWords)
{
    expect_verdicts(
        {
            {"yes", true, ""},
            {"no", true, ""},
            {"\"yes\"", true, ""},
            {"\"no\"", true, ""},
            {"'yes'", true, ""},
            {"'no'", true, ""},
            {"YES", false, ""},
            {"Yes", false, ""},
            {"'yes\"", false, ""},
            {" yes", false, ""},
            {"yes\r", false, ""},
            {"", false, ""},
            {"true", false, ""},
            {"1", false, ""},
            {"''yes''", false, ""},
        },
        upnp_validate_utils_yes_or_no);

    test::LogCapture log;
    // Tested apart from the table, whose std::string inputs cannot be built from NULL.
    EXPECT_FALSE(upnp_validate_utils_yes_or_no(NULL));
    EXPECT_TRUE(log.lines().empty());
}

TEST(ValidatePortRange, BoundsAndOrder)
{
    struct Case {
        guint32 min_port;
        guint32 max_port;
        bool valid;
    };
    // Several rows break a single rule: 0..10 the lower bound, 10..9 the order and 1..65536 the
    // upper bound. Equal ends form a valid range of one port.
    const Case cases[] = {
        {1, 65535, true},      {80, 80, true},          {65535, 65535, true},    {1, 1, true},
        {0, 10, false},        {10, 9, false},          {1, 65536, false},       {0, 0, false},
        {65536, 65536, false}, {G_MAXUINT32, 1, false}, {1, G_MAXUINT32, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(upnp_validate_port_range(c.min_port, c.max_port), c.valid)
            << c.min_port << ".." << c.max_port;
    }
}

// The one conversion of a port held as text: the NAT store's load check and
// the manager's getters both go through it.
TEST(ValidatePort, DecimalTextWithinBounds)
{
    struct Case {
        const char *text;
        // Zero can mark a refusal because it is never a valid port; the text "0" is itself
        // refused.
        guint32 port; // 0: refused
    };
    // Leading zeros do not switch to octal: "0080" is 80. The twenty nines exceed 64 bits, so an
    // overflow must be refused rather than wrapped or clamped.
    const Case cases[] = {
        {"1", 1},     {"65535", 65535}, {"0080", 80}, {"32768", 32768}, {"0", 0},
        {"65536", 0}, {"+80", 0},       {"-1", 0},    {"0x50", 0},      {" 80", 0},
        {"80 ", 0},   {"", 0},          {NULL, 0},    {"8O", 0},        {"99999999999999999999", 0},
    };
    test::LogCapture log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text != NULL ? c.text : "NULL");
        // A value that no case expects, so the check below proves that the output is written on
        // refusal too, as 0.
        guint32 port = 12345;
        g_autoptr(GError) error = NULL;
        EXPECT_EQ(upnp_validate_utils_port(c.text, &port, &error), c.port != 0);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(error != NULL, c.port == 0);
        // Both outputs are optional, and leaving them out must not change the verdict.
        EXPECT_EQ(upnp_validate_utils_port(c.text, NULL, NULL), c.port != 0);
    }
    // Refusals are reported through the GError, so nothing may reach the log.
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// Line feed, carriage return and tab get their short escapes; other control bytes become \x and
// two lower-case hex digits. Backslashes are not doubled, so a real line feed and a typed
// backslash-n look alike and the result cannot be turned back reliably.
TEST(LogEscape, ControlBytesBecomeVisibleEscapes)
{
    const std::pair<std::string, std::string> cases[] = {
        {"a\nerror: forged", "a\\nerror: forged"},
        {"\r\t", "\\r\\t"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        // Everything else passes as it is: printable ASCII, backslashes, UTF-8.
        {"Lobby \\n 'x' \xc3\xa9\xe2\x82\xac\x80\xff",
         "Lobby \\n 'x' \xc3\xa9\xe2\x82\xac\x80\xff"},
        {"", ""},
    };
    for (const auto &[input, shown] : cases) {
        // The function returns a new string that the caller frees, here at the end of each round.
        g_autofree gchar *escaped = upnp_log_escape(input.c_str());
        EXPECT_EQ(escaped, shown) << test::printable(input);
    }
}

} // namespace
