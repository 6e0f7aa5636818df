// kaxrun browse against the test kit: the table, the XML, the console's
// failure texts with a failing exit status, the password read from standard
// input, and the data access choice saved in the same step.
#include "host/Files.h"
#include "host/Process.h"
#include "tests/access/AccessTestSupport.h"
#include "tests/topology/TopologyKit.h"

namespace MongoDbKax::testing {
namespace {

// Runs the kaxrun tool as a child process against a three-member kit replica set and checks its
// exit status, standard output and standard error. Kaxrun pipes the given input through printf
// into kaxrun started with the test root, shell-quoting every argument, and returns the status and
// both streams in a KaxrunRun. The set is started once for the suite, and before each test SetUp
// registers one client per member, named after the last part of its address, so member 0 is
// node150. MasterArgs browses through node150 at member 0's port with the kit tools.
struct KaxrunRun {
    int status = -1;
    std::string out, err;
};

class KaxrunBrowseTest : public AccessTest {
protected:
    static void SetUpTestSuite() {
        s_dir = ScratchDir("kaxbrowse");
        s_set = new KitReplicaSet();
        s_set->Up(s_dir + "/rs", "members=3, ip_base=150, set_name='rsk'");
    }
    static void TearDownTestSuite() {
        delete s_set;
        s_set = nullptr;
        CZuDirectory::RemoveTree(s_dir);
    }
    void SetUp() override {
        AccessTest::SetUp();
        ASSERT_TRUE(s_set && s_set->state.is_object()) << s_set->error;
        for (int i = 0; i < 3; ++i) {
            const std::string ip = s_set->Ip(i);
            KaxrunRun r = Kaxrun({"client", "register", "node" + ip.substr(ip.rfind('.') + 1), "--host", ip});
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }
    KaxrunRun Kaxrun(const std::vector<std::string>& args, const std::string& input = "") {
        // printf '%s' writes the input verbatim with no format handling; with empty input kaxrun
        // gets empty standard input.
        std::string command = "printf '%s' " + FXString::ShellQuote(input) + " | " + FXString::ShellQuote(KAXRUN_PATH) +
                              " --root " + FXString::ShellQuote(root.path);
        for (const auto& a : args) command += " " + FXString::ShellQuote(a);
        KaxrunRun r;
        r.status = TwProcess::system(command, r.out, r.err, 0, !input.empty());
        return r;
    }
    std::vector<std::string> MasterArgs() const {
        return {"browse", "--client", "node150", "--port", std::to_string(s_set->Port(0)), "--bin-path", kKitBin};
    }

    static inline KitReplicaSet* s_set = nullptr;
    static inline std::string s_dir;
};

// A browse without --instance shows the set but registers no instance, as the list below proves.
TEST_F(KaxrunBrowseTest, ShowsEveryMemberAndSavesNothing) {
    const KaxrunRun r = Kaxrun(MasterArgs());
    ASSERT_EQ(r.status, 0) << r.err;
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(r.out.find(s_set->Host(i)), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(s_set->Member(i)["dbpath"].get<std::string>()), std::string::npos) << r.out;
    }
    EXPECT_NE(r.out.find("rsk"), std::string::npos) << r.out;
    const KaxrunRun instances = Kaxrun({"instance", "list"});
    EXPECT_NE(instances.out.find("No MongoDB instances are registered"), std::string::npos) << instances.out;

    // With --xml the output is the MachineBrowseResp with its MongoDBConfig, and it still carries
    // member 2's address.
    std::vector<std::string> xmlArgs = MasterArgs();
    xmlArgs.push_back("--xml");
    const KaxrunRun xml = Kaxrun(xmlArgs);
    ASSERT_EQ(xml.status, 0) << xml.err;
    EXPECT_NE(xml.out.find("tag=\"MachineBrowseResp\""), std::string::npos) << xml.out;
    EXPECT_NE(xml.out.find("tag=\"MongoDBConfig\""), std::string::npos) << xml.out;
    EXPECT_NE(xml.out.find(s_set->Ip(2)), std::string::npos) << xml.out;
}

// Each failure must exit 1 and put its text on standard error; console failures end with their
// code in parentheses.
TEST_F(KaxrunBrowseTest, FailuresExitNonZeroWithTheConsolesWords) {
    ASSERT_EQ(Kaxrun({"client", "register", "idle", "--host", "127.0.0.158"}).status, 0);
    ASSERT_EQ(Kaxrun({"client", "register", "nowhere", "--host", "no-such-host.invalid"}).status, 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string text;
    };
    // The last case is refused from the arguments alone, since --data-access needs an instance to
    // save into.
    const std::vector<Case> cases = {
        {"nothing listens",
         {"browse", "--client", "idle", "--port", std::to_string(FreePort("127.0.0.158")), "--bin-path", kKitBin},
         "Cannot find any mongod/mongos process that listens to the given port on the master node (code 14)"},
        {"wrong tool directory",
         {"browse", "--client", "node150", "--port", std::to_string(s_set->Port(0)), "--bin-path", "/nonexistent"},
         "Incorrect binary path (code 127)"},
        {"host that does not resolve",
         {"browse", "--client", "nowhere", "--port", "27017", "--bin-path", kKitBin},
         "the host name [no-such-host.invalid] does not resolve"},
        {"data access without instance",
         {"browse", "--client", "node150", "--bin-path", kKitBin, "--data-access", "127.0.0.151:1"},
         "--data-access needs --instance"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KaxrunRun r = Kaxrun(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
}

TEST_F(KaxrunBrowseTest, DataAccessChoiceIsSavedWithTheInstance) {
    ASSERT_EQ(Kaxrun({"instance", "register", "prod", "--client", "node150", "--port", std::to_string(s_set->Port(0)),
                      "--bin-path", kKitBin})
                  .status,
              0);
    const std::string chosen = s_set->Host(1);
    // An address that is not a member is refused with status 1 and nothing is saved, so the list
    // lacks the chosen host.
    KaxrunRun bad = Kaxrun({"browse", "--instance", "prod", "--data-access", "127.0.0.99:1"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("not a data-bearing member"), std::string::npos) << bad.err;
    EXPECT_EQ(Kaxrun({"instance", "list"}).out.find(chosen), std::string::npos);

    // A real member's host:port is accepted, and the instance list then shows it.
    KaxrunRun r = Kaxrun({"browse", "--instance", "prod", "--data-access", chosen});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Saved the data access nodes of instance prod: " + chosen), std::string::npos) << r.out;
    const std::string listed = Kaxrun({"instance", "list"}).out;
    EXPECT_NE(listed.find(chosen), std::string::npos) << listed;
}

// The password comes from standard input (no terminal), never from the
// command line, and reaches no log.
TEST_F(KaxrunBrowseTest, PasswordIsReadFromStandardInput) {
    const std::string scratch = ScratchDir("kaxbrowse-auth");
    KitReplicaSet secured;
    ASSERT_TRUE(secured.Up(scratch + "/rs", "members=1, ip_base=155, set_name='rsKa', user='admin', "
                                            "password='Right-pw2'"))
        << secured.error;
    ASSERT_EQ(Kaxrun({"client", "register", "node155", "--host", secured.Ip(0)}).status, 0);
    const std::vector<std::string> args = {
        "browse",     "--client", "node155", "--port", std::to_string(secured.Port(0)),
        "--bin-path", kKitBin,    "--user",  "admin"};
    // The password line comes only on standard input; the arguments carry just --user.
    const KaxrunRun wrong = Kaxrun(args, "Wrong-pw7\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("Failed to authenticate to mongodb server. Please check the provided DB username and "
                             "password (code 13)"),
              std::string::npos)
        << wrong.err;
    const KaxrunRun right = Kaxrun(args, "Right-pw2\n");
    EXPECT_EQ(right.status, 0) << right.err;
    EXPECT_NE(right.out.find(secured.Host(0)), std::string::npos) << right.out;
    std::string logs;
    // Every log file under the root's logs directory is read together, so no log may hold either
    // password.
    TwProcess::system("cat " + FXString::ShellQuote(root.path) + "/logs/*", logs, logs);
    EXPECT_NE(logs.find("dbUser=[admin]"), std::string::npos);
    EXPECT_EQ(logs.find("Wrong-pw7"), std::string::npos);
    EXPECT_EQ(logs.find("Right-pw2"), std::string::npos);
    secured.Down();
    CZuDirectory::RemoveTree(scratch);
}

} // namespace
} // namespace MongoDbKax::testing
