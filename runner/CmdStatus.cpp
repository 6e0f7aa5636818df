// kaxrun status
#include <cstdio>
#include <cstdlib>

#include "logbackup/OplogChainLoader.h"
#include "runner/Commands.h"
#include "runner/ErrorText.h"
#include "runner/LiveStatus.h"
#include "runner/Registry.h"
#include "runner/RestoreStatus.h"
#include "runner/Table.h"

namespace Cli {

// A script tells "look at this" (a gap, a locked member) from a failed
// command (1) and a bad command line (2).
constexpr int kAttention = 3;

namespace {

// `instance` points into the instance list held by Status, so it stays valid only while that list
// is not changed.
struct Application {
    std::string text; // MARLEX:APP
    uint32_t marlexId = 0, appId = 0;
    const Registry::InstanceView* instance = nullptr; // null when no instance owns it
};

// Digits only, and at most 9 of them, so the value is below one billion and cannot overflow. For
// example, with max 100, "150" is refused, while "" and "-1" fail the digit test.
bool ParseCount(const std::string& text, uint64_t max, uint64_t& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return value <= max;
}

// The members a backup left locked; false when the deployment could not be asked.
bool ShowLocks(const Application& app, bool& anyLocked) {
    if (!app.instance) {
        std::printf("Members locked by a backup: not checked (no instance owns the application)\n");
        return true;
    }
    std::vector<LiveStatus::MemberLock> members;
    if (CZuError err =
            LiveStatus::MemberLocks(app.instance->instance.instanceId, app.instance->masterClient, members)) {
        std::printf("Members locked by a backup: unknown\n");
        std::fprintf(stderr, "kaxrun: status: the lock state of instance %s could not be read: %s\n",
                     app.instance->instance.instanceName.c_str(), ErrorText(err).c_str());
        return false;
    }
    TextTable table({"Replica set", "Member", "Client", "Lock state"});
    for (const auto& m : members) {
        // Members that answered and are not locked are left out of the table.
        if (m.answered && !m.locked) continue;
        anyLocked = anyLocked || m.locked;
        table.AddRow(
            {m.replicaSet, m.member, m.client.empty() ? "-" : m.client,
             m.locked ? "locked (writes wait until it is unlocked with db.fsyncUnlock())" : "unknown: " + m.error});
    }
    if (table.Empty()) {
        std::printf("Members locked by a backup: none\n");
    } else {
        std::printf("Members locked by a backup, or whose lock state is unknown:\n%s", table.Render().c_str());
    }
    return true;
}

// The node check of every node of the last snapshot backup.
bool ShowNodeChecks(const Application& app, const LiveStatus::NodeCheckLimits& limits) {
    int64_t job = 0;
    std::vector<uint64_t> nodes;
    if (CZuError err = LiveStatus::LastSnapshotNodes(app.marlexId, app.appId, job, nodes)) {
        std::fprintf(stderr, "kaxrun: status: the nodes of the last snapshot backup could not be read: %s\n",
                     ErrorText(err).c_str());
        return false;
    }
    if (nodes.empty()) {
        std::printf("Nodes due for an oplog backup: no snapshot backup job has recorded its nodes\n");
        return true;
    }
    TextTable table({"Node", "Address", "Oplog backup"});
    for (uint64_t id : nodes) {
        const LiveStatus::NodeCheck check = LiveStatus::CheckNode(id, app.marlexId, app.appId, limits);
        table.AddRow({check.client, check.host.empty() ? "-" : check.host, LiveStatus::DescribeNodeCheck(check)});
    }
    std::printf("Nodes of snapshot job %lld, checked for an oplog backup:\n%s", (long long)job, table.Render().c_str());
    return true;
}

} // namespace

// The default dump threshold is 10. The exit status is kFailed if any lock or node state could not
// be read, otherwise kAttention if any chain has gaps or any member is locked, otherwise kOk.
int Status(const CommandLine& line) {
    LiveStatus::NodeCheckLimits limits;
    limits.dumpCount = 10;
    if (line.Has("due-dumps") && !ParseCount(line.Get("due-dumps"), UINT32_MAX, limits.dumpCount)) {
        std::fprintf(stderr, "kaxrun: status: --due-dumps wants a number of dumps, not [%s]\n",
                     line.Get("due-dumps").c_str());
        return kUsage;
    }
    if (line.Has("due-space") && !ParseCount(line.Get("due-space"), 100, limits.spacePercent)) {
        std::fprintf(stderr, "kaxrun: status: --due-space wants a percentage (0 to 100), not [%s]\n",
                     line.Get("due-space").c_str());
        return kUsage;
    }
    const bool indexOnly = line.Has("index-only");
    // The node check runs a dump pass on a node that is not yet due, which
    // moves that node's oplog point: only when the operator asks for it.
    const bool checkNodes = line.Has("check-nodes");

    std::vector<Registry::InstanceView> instances;
    if (CZuError err = Registry::ListInstances(instances)) return Fail(ErrorText(err));
    std::vector<Application> applications;
    // Splits "MARLEX:APP" at the colon. The owning instance is the last one that lists this exact
    // text.
    auto add = [&](const std::string& text) {
        Application app;
        app.text = text;
        const size_t colon = text.find(':');
        app.marlexId = uint32_t(std::strtoul(text.substr(0, colon).c_str(), nullptr, 10));
        app.appId = uint32_t(std::strtoul(text.substr(colon + 1).c_str(), nullptr, 10));
        for (const auto& v : instances)
            for (const auto& a : v.applications)
                if (a == text) app.instance = &v;
        applications.push_back(app);
    };
    if (!line.Positionals().empty()) {
        if (!Registry::IsApplicationText(line.Positionals()[0]))
            return Fail("status: [" + line.Positionals()[0] + "] is not an application (MARLEX:APP)");
        add(line.Positionals()[0]);
    } else {
        // An application listed by more than one instance is reported once per listing.
        for (const auto& v : instances)
            for (const auto& a : v.applications) add(a);
        if (applications.empty()) {
            std::printf("No applications are registered\n");
            return kOk;
        }
    }
    bool attention = false, unreadable = false;
    for (const Application& app : applications) {
        std::unique_ptr<MongoDbKax::OplogChain> chain;
        // A chain that cannot be loaded stops the whole command, and later applications are not
        // shown.
        if (CZuError err = MongoDbKax::OplogChainLoader::Load(app.marlexId, app.appId, chain))
            return Fail(ErrorText(err));
        std::printf("Application %s\n%s", app.text.c_str(), RestoreStatus::Format(*chain, FormatTime).c_str());
        attention = attention || !chain->Gaps().empty();
        // With --index-only, only the index report is shown, but its gaps still count toward
        // kAttention.
        if (indexOnly) continue;
        // Flushed so the report comes before any stderr lines written by the checks below.
        std::fflush(stdout);
        bool locked = false;
        if (!ShowLocks(app, locked)) unreadable = true;
        attention = attention || locked;
        if (checkNodes && !ShowNodeChecks(app, limits)) unreadable = true;
        std::fflush(stdout);
    }
    if (unreadable) return kFailed;
    return attention ? kAttention : kOk;
}

} // namespace Cli
