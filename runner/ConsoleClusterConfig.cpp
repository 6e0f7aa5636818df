/*
 * Rewrites which members of an instance's saved cluster configuration are marked as data access
 * nodes, through the DistributedClusterInstanceInfo stored procedure. A Get reads the saved
 * configuration first. Every flag is then reset and set again from the chosen host:port list, and
 * an Update writes the whole configuration back.
 */
#include "runner/ConsoleClusterConfig.h"

#include <cstdlib>

#include "host/ClusterMessages.h"
#include "host/StoredProcedure.h"
#include "topology/MongoDBConfig.h"

namespace Registry {

namespace {

CZuError Execute(const App::DistributedClusterInstanceRequest& request,
                 App::DistributedClusterInstanceResponse& response) {
    std::string responseXml;
    // On a nonzero return the response text goes into the error message; on success it is parsed
    // into the caller's response.
    const int rc = App_ExecuteSP::executeStoredProcedure(App::kSpDistributedClusterInstanceInfo,
                                                         request.SerializeToXml(), responseXml);
    if (rc != 0)
        return FXErrorUtil::ErrorWin32(FXLOC, uint32_t(rc), "the cluster configuration store failed: %s",
                                       responseXml.c_str());
    if (CZuError err = response.UnserializeFromXml(responseXml)) return err.Push(FXLOC);
    return {};
}

} // namespace

CZuError SaveDataAccessNodes(uint64_t instanceId, const std::vector<std::string>& dataAccessNodes) {
    App::DistributedClusterInstanceRequest get;
    get.operation = App::ClusterInstanceOp::Get;
    get.instanceId = instanceId;
    App::DistributedClusterInstanceResponse saved;
    if (CZuError err = Execute(get, saved)) return err.Push(FXLOC);
    // Nothing chosen and nothing saved: no configuration to keep.
    if (!saved.mongoDBConfig && dataAccessNodes.empty()) return {};
    App::MongoDBConfig config;
    if (saved.mongoDBConfig)
        if (CZuError err = config.Unserialize(*saved.mongoDBConfig)) return err.Push(FXLOC);

    // Clearing every flag first makes the result exactly the given list: a member chosen before
    // and not named now loses its mark.
    for (App::MongoDBServer& s : config.serverList) s.dataAccessNode = 0;
    for (const std::string& node : dataAccessNodes) {
        // Splits at the last colon, so "db1:27018" gives host "db1" and port 27018.
        const size_t colon = node.rfind(':');
        const std::string host = node.substr(0, colon);
        const int64_t port = std::strtoll(node.c_str() + colon + 1, nullptr, 10);
        bool found = false;
        for (App::MongoDBServer& s : config.serverList)
            if (s.hostName == host && s.port == port) s.dataAccessNode = 1, found = true;
        // A host:port named twice is added only once, because the second pass finds the member the
        // first pass pushed.
        if (found) continue;
        App::MongoDBServer chosen;
        chosen.hostName = host;
        chosen.port = port;
        chosen.dataAccessNode = 1;
        config.serverList.push_back(chosen);
    }
    App::DistributedClusterInstanceRequest update;
    update.operation = App::ClusterInstanceOp::Update;
    update.instanceId = instanceId;
    CNMessageBase tree;
    config.Serialize(tree);
    update.mongoDBConfig = tree;
    App::DistributedClusterInstanceResponse response;
    CZuError err = Execute(update, response);
    return err.Push(FXLOC);
}

} // namespace Registry
