// kaxrun topology
#include "runner/Commands.h"
#include "runner/ErrorText.h"
#include "runner/Registry.h"
#include "topology/TopologyReport.h"

namespace Cli {

// Runs the topology report for the first instance whose name matches exactly and returns its
// status. If no instance matches, it fails with a message.
int Topology(const CommandLine& line) {
    const std::string name = line.Positionals()[0];
    std::vector<Registry::InstanceView> instances;
    if (CZuError err = Registry::ListInstances(instances)) return Fail(ErrorText(err));
    for (const auto& view : instances)
        if (view.instance.instanceName == name)
            return MongoDbKax::TopologyReport::RunTopologyCommand(view.instance.instanceId, view.masterClient);
    return Fail("no instance named [" + name + "] is registered");
}

} // namespace Cli
