// kaxrun status
#include <cstdio>
#include <cstdlib>

#include "runner/Commands.h"
#include "runner/ErrorText.h"
#include "runner/Registry.h"
#include "runner/RestoreStatus.h"

namespace Cli {

// A script tells "look at this" (a gap) from a failed command (1) and a bad command line (2).
constexpr int kAttention = 3;

int Status(const CommandLine& line) {
    std::vector<std::string> applications;
    if (!line.Positionals().empty()) {
        if (!Registry::IsApplicationText(line.Positionals()[0]))
            return Fail("status: [" + line.Positionals()[0] + "] is not an application (MARLEX:APP)");
        applications.push_back(line.Positionals()[0]);
    } else {
        std::vector<Registry::InstanceView> instances;
        if (CZuError err = Registry::ListInstances(instances)) return Fail(ErrorText(err));
        for (const auto& v : instances) applications.insert(applications.end(), v.applications.begin(), v.applications.end());
        if (applications.empty()) {
            std::printf("No applications are registered\n");
            return kOk;
        }
    }
    bool attention = false;
    for (const std::string& app : applications) {
        const size_t colon = app.find(':');
        const auto marlexId = uint32_t(std::strtoul(app.substr(0, colon).c_str(), nullptr, 10));
        const auto appId = uint32_t(std::strtoul(app.substr(colon + 1).c_str(), nullptr, 10));
        std::vector<RestoreStatus::SnapshotBackup> snapshots;
        std::vector<RestoreStatus::OplogDump> dumps;
        std::vector<RestoreStatus::Rollover> rollovers;
        if (CZuError err = RestoreStatus::Load(marlexId, appId, snapshots, dumps)) return Fail(ErrorText(err));
        if (CZuError err = RestoreStatus::LoadRollovers(marlexId, appId, snapshots, rollovers))
            return Fail(ErrorText(err));
        const RestoreStatus::Report report =
            RestoreStatus::Compute(std::move(snapshots), std::move(dumps), rollovers);
        std::printf("Application %s\n%s", app.c_str(), RestoreStatus::Format(report, FormatTime).c_str());
        attention = attention || !report.gaps.empty();
    }
    return attention ? kAttention : kOk;
}

}  // namespace Cli
