// What the operator types: plain numbers, ports and host names are taken as
// they are or refused with the real cause, and nothing refused is stored.
#include <gtest/gtest.h>

#include "RunnerSupport.h"
#include "runner/OperatorInput.h"

namespace {

// True when part occurs anywhere in text.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct InputCase {
    std::vector<std::string> args;
    // An empty error means the command must succeed; otherwise it is part of the one line expected
    // on standard error.
    const char* error; // "" when the command must succeed
};

TEST(OperatorInputs, AreTakenOrRefusedWithTheirCause) {
    // One root serves every case, in order. Each registration uses its own name, so the listing at
    // the end tells accepted names from refused ones.
    TestStateRoot root({"cs"});
    const InputCase cases[] = {
        {{"instance", "register", "a1", "--client", "cs", "--port", "27017"}, ""},
        {{"instance", "register", "a2", "--client", "cs", "--port", " 5"},
         "--port: invalid port: [ 5] is not a plain number"},
        {{"instance", "register", "a3", "--client", "cs", "--port", "+27017"}, "[+27017] is not a plain number"},
        {{"instance", "register", "a4", "--client", "cs", "--port", "0"}, "[0] is out of range (1 to 65535)"},
        {{"instance", "register", "a5", "--client", "cs", "--port", "65536"}, "[65536] is out of range"},
        {{"instance", "register", "a6", "--client", "cs", "--port", "99999999999999999999999"}, "is out of range"},
        {{"instance", "register", "a7", "--client", "cs", "--port", ""}, "a number is missing"},
        {{"instance", "register", "a8", "--client", "cs", "--host", "--version"}, "cannot start with \"-\""},
        {{"instance", "register", "a9", "--client", "cs", "--host", "db1;reboot"}, "not a host name"},
        {{"instance", "register", "a10", "--client", "cs", "--host", "db-.example"}, "not a host name"},
        {{"instance", "register", "a11", "--client", "cs", "--host", "300.1.1.1"}, "not an IPv4 address"},
        {{"instance", "register", "a12", "--client", "cs", "--host", "db1.example.com."}, ""},
        {{"instance", "register", "a13", "--client", "cs", "--host", "::1"}, ""},
        {{"instance", "register", "a14", "--client", "cs", "--data-access", "-x:27017"}, "cannot start with \"-\""},
        {{"instance", "register", "a15", "--client", "cs", "--data-access", "db1:+1"}, "[+1] is not a plain number"},
        {{"instance", "register", "a16", "--client", "cs", "--data-access", "db1"}, "the port is missing"},
        {{"instance", "register", "a17", "--client", "cs", "--data-access", "[::1]:27017"}, ""},
        {{"client", "register", "c1", "--host", "-oProxyCommand=x"}, "cannot start with \"-\""},
        {{"client", "register", "c2", "--ip", "10.0.0.1 "}, "not a host name"},
        {{"job", "show", "9223372036854775808"}, "invalid job id: [9223372036854775808] is out of range"},
        {{"job", "show", "-1"}, "unknown option -1"},
        {{"job", "show", "007x"}, "[007x] is not a plain number"},
        {{"index", "99999999999999999999"}, "index: invalid job id: [99999999999999999999] is out of range"},
        {{"run", "backup", "--client", "cs", "--job", "+3"}, "run: --job: invalid job id: [+3] is not a plain number"},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Builds a readable command line, each word followed by a space, to identify the case when
        // it fails.
        for (const auto& a : c.args) shown += a + " ";
        KaxrunResult r = root.Kaxrun(c.args);
        // An empty error string means this case must succeed.
        if (*c.error == '\0') {
            EXPECT_EQ(r.status, 0) << shown << r.err;
            continue;
        }
        // Any nonzero status counts. The message must contain the expected cause and fit on a
        // single line.
        EXPECT_NE(r.status, 0) << shown;
        EXPECT_TRUE(Contains(r.err, c.error)) << shown << "-> " << r.err;
        EXPECT_EQ(LineCount(r.err), 1) << shown << r.err;
    }
    // Only the accepted registrations were stored.
    KaxrunResult list = root.Kaxrun({"instance", "list"});
    // The trailing space keeps "a1" from matching "a12", "a13" or "a17".
    for (const char* kept : {"a1 ", "a12 ", "a13 ", "a17 "}) EXPECT_TRUE(Contains(list.out, kept)) << list.out;
    // A sample of the refused names must be missing from the listing.
    for (const char* refused : {"a2 ", "a3 ", "a8 ", "a11 ", "a14 "})
        EXPECT_FALSE(Contains(list.out, refused)) << list.out;
    // The refused client registration was not stored either.
    EXPECT_FALSE(Contains(root.Kaxrun({"client", "list"}).out, "c1"));
}

TEST(OperatorInputHelpers, HostPortSplitsAndKeepsTheHostExactly) {
    std::string host, error;
    int port = 0;
    // The host is kept exactly as typed, hyphen and dots included, and the port is taken from
    // after the colon.
    ASSERT_TRUE(OperatorInput::ParseHostPort("db-1.example:27018", host, port, error)) << error;
    EXPECT_EQ(host, "db-1.example");
    EXPECT_EQ(port, 27018);
    // An IPv6 address in brackets is accepted, and the brackets are removed from the host.
    ASSERT_TRUE(OperatorInput::ParseHostPort("[fe80::1]:1", host, port, error)) << error;
    EXPECT_EQ(host, "fe80::1");
    EXPECT_EQ(port, 1);
    // An IPv6 address without brackets is refused when a port follows, with a hint naming the
    // bracketed form.
    EXPECT_FALSE(OperatorInput::ParseHostPort("fe80::1:27017", host, port, error));
    EXPECT_TRUE(Contains(error, "[ADDRESS]:PORT")) << error;
    uint64_t value = 0;
    // UINT64_MAX is accepted at the upper bound, and one more is refused, so overflow is caught
    // rather than wrapped.
    EXPECT_TRUE(OperatorInput::ParseNumber("18446744073709551615", 0, UINT64_MAX, value, error));
    EXPECT_EQ(value, UINT64_MAX);
    EXPECT_FALSE(OperatorInput::ParseNumber("18446744073709551616", 0, UINT64_MAX, value, error));
    // A value that would spoil a terminal line is shown tamed.
    EXPECT_FALSE(OperatorInput::IsHost("a\x1b[2Jb", error));
    EXPECT_FALSE(Contains(error, "\x1b")) << error;
}

} // namespace
