// Text rules for what discovery stores about one process.
#include <gtest/gtest.h>

#include "topology/ServerProperties.h"

namespace MongoDbKax {
namespace {

namespace SP = ServerProperties;

// MaskKeyPasswords replaces everything after the colon of a key-password line with one 'x' per
// character, up to the line break or the end of the text. The leading space counts too: " s3cret"
// is 7 characters and becomes 7 x's, and ` "p w"` (quotes included) is 6 characters and becomes 6
// x's.
TEST(ServerPropertiesTest, KeyPasswordsAreMaskedToTheEndOfTheirLine) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"PEM key password", "net:\n  ssl:\n    PEMKeyPassword: s3cret\n    mode: requireSSL\n",
         "net:\n  ssl:\n    PEMKeyPassword:xxxxxxx\n    mode: requireSSL\n"},
        {"newer TLS name, last line without break", "  tls:\n    certificateKeyFilePassword: \"p w\"",
         "  tls:\n    certificateKeyFilePassword:xxxxxx"},
        {"cluster password and PEM password", "clusterPassword: a\nPEMKeyPassword:b\n",
         "clusterPassword:xx\nPEMKeyPassword:x\n"},
        {"nothing secret", "storage:\n  dbPath: /data/db\n", "storage:\n  dbPath: /data/db\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(SP::MaskKeyPasswords(c.in), c.out) << c.name;
}

// Backslashes become forward slashes and only one trailing separator is dropped, so "/data/db//"
// keeps one slash as "/data/db/".
TEST(ServerPropertiesTest, DataPathsUseForwardSlashesWithoutTrailingSeparator) {
    const std::vector<std::pair<std::string, std::string>> cases = {{"C:\\data\\db\\", "C:/data/db"},
                                                                    {"/data/db/", "/data/db"},
                                                                    {"/data/db", "/data/db"},
                                                                    {"/data/db//", "/data/db/"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(SP::NormalizeDbPath(in), out) << in;
}

TEST(ServerPropertiesTest, BindListKeepsOnlyRoutableAddressesOnce) {
    // TrimBindIp strips only the surrounding whitespace and quotes; the spaces around the inner
    // commas survive until SplitBindList trims each entry.
    const std::string bindIp = SP::TrimBindIp("\" 10.0.0.5 , 127.0.0.1,localhost,10.0.0.5\" ");
    EXPECT_EQ(bindIp, "10.0.0.5 , 127.0.0.1,localhost,10.0.0.5");
    std::vector<std::string> bound = {"10.0.0.9"};
    std::vector<bool> added;
    for (const std::string& ip : SP::SplitBindList(bindIp)) added.push_back(SP::AddBoundIp(bound, ip));
    EXPECT_EQ(added, (std::vector<bool>{true, false, false, false}));
    // The entry already present keeps its place and accepted addresses are appended after it.
    EXPECT_EQ(bound, (std::vector<std::string>{"10.0.0.9", "10.0.0.5"}));
    // Entries that are empty after trimming are dropped, so a list of separators and spaces yields
    // nothing.
    EXPECT_TRUE(SP::SplitBindList(" , ").empty());
}

TEST(ServerPropertiesTest, WildcardsNeverCountAsAMachinesAddress) {
    struct Case {
        std::string bindIp;
        std::vector<std::string> concrete;
    };
    // Quotes, brackets and every zero spelling of IPv6 (full, "::" and "::0") all count as
    // wildcards. A wildcard mixed with a real address leaves that address, and localhost stays in
    // this list even though AddBoundIp refuses it.
    const std::vector<Case> cases = {
        {"0.0.0.0", {}},
        {"::,0.0.0.0", {}},
        {"*", {}},
        {"\"[::]\"", {}},
        {"0:0:0:0:0:0:0:0, ::0", {}},
        {"0.0.0.0,10.0.0.5", {"10.0.0.5"}},
        {"10.0.0.5,localhost", {"10.0.0.5", "localhost"}},
        // Look-alikes that do name an address.
        {"10.0.0.0,::1", {"10.0.0.0", "::1"}},
    };
    for (const Case& c : cases) EXPECT_EQ(SP::ConcreteBindAddresses(c.bindIp), c.concrete) << c.bindIp;
    std::vector<std::string> bound;
    // A wildcard is refused and leaves the bound list untouched, so it can never be matched to a
    // machine.
    EXPECT_FALSE(SP::AddBoundIp(bound, "0.0.0.0"));
    EXPECT_FALSE(SP::AddBoundIp(bound, "*"));
    EXPECT_TRUE(bound.empty());
}

} // namespace
} // namespace MongoDbKax
