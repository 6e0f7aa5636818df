// kaxrun browse
#include <netdb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "host/BrowseMessages.h"
#include "host/Entities.h"
#include "host/Password.h"
#include "runner/Commands.h"
#include "runner/ConsoleClusterConfig.h"
#include "runner/ErrorText.h"
#include "runner/ModuleLoader.h"
#include "runner/Prompt.h"
#include "runner/Registry.h"
#include "topology/MongoDBConfig.h"
#include "topology/TopologyReport.h"

namespace Cli {
namespace {

// Reports whether getaddrinfo finds any stream-socket address for the name; the result list is
// freed at once since only success matters.
bool Resolves(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (found) ::freeaddrinfo(found);
    return rc == 0;
}

// The console's request for the master node `host`:`port` of client `client`.
App::MachineBrowseReq MakeRequest(uint64_t instanceId, const TWClient& client, const std::string& host, int port,
                                  const std::string& binPath, const std::string& user,
                                  const std::string& protectedPassword) {
    // Only the master node is filled in: port, tool directory and the client entity carrying the
    // host name; the rest comes back from the browse.
    App::MongoDBServer master;
    master.port = port;
    master.binPath = binPath;
    App::ClientEntity entity;
    entity.clientId = static_cast<int64_t>(client.id);
    entity.clientName = client.name;
    entity.hostName = host;
    master.clientEntity = entity;
    App::MongoDBConfig config;
    config.masterNode = master;
    // Credentials are attached only when a user is known, carrying the already protected password.
    if (!user.empty()) config.credentials = App::MongoDBCredentials{user, protectedPassword};
    CNMessageBase tree;
    // The config travels as a serialized message tree inside the cluster config of the browse
    // properties.
    config.Serialize(tree);
    App::MachineBrowseReq request;
    request.browseProperties.emplace();
    request.browseProperties->instanceId = instanceId;
    request.browseProperties->clusterConfig.emplace();
    request.browseProperties->clusterConfig->mdbConfig = std::move(tree);
    return request;
}

// "host:port" of every member a replica set can be backed up from.
std::vector<std::string> DataMembers(const App::MongoDBConfig& config) {
    std::vector<std::string> members;
    // Routers and arbiters are left out; the "host:port" text is later compared exactly, without
    // case folding, against each --data-access value.
    for (const auto& s : config.serverList)
        if (s.serverType != App::MongoServerType::Router && s.memberState != App::MongoMemberState::Arbiter)
            members.push_back(s.hostName + ":" + std::to_string(s.port));
    return members;
}

} // namespace

int Browse(const CommandLine& line) {
    // A registered instance supplies the defaults and the stored credentials.
    Registry::InstanceView instance;
    const std::string instanceName = line.Get("instance");
    // Without --instance the view stays default-constructed, so every instance-derived default
    // below is empty or zero.
    if (!instanceName.empty()) {
        std::vector<Registry::InstanceView> instances;
        if (CZuError err = Registry::ListInstances(instances)) return Fail(ErrorText(err));
        auto it = std::find_if(instances.begin(), instances.end(),
                               [&](const auto& v) { return v.instance.instanceName == instanceName; });
        if (it == instances.end()) return Fail("no instance named [" + instanceName + "] is registered");
        instance = *it;
    }
    const std::vector<std::string> dataAccess = line.GetAll("data-access");
    // Saving data access nodes needs an instance id, so the option is refused without --instance.
    if (!dataAccess.empty() && instanceName.empty())
        return Fail("browse: --data-access needs --instance (the instance whose choice is saved)");

    const std::string clientName = line.Get("client", instance.masterClient);
    if (clientName.empty()) return Fail("browse: --client is required (the client of the master node)");
    TWClient client;
    if (CZuError err = TWClient::ByName(clientName, client)) return Fail(ErrorText(err));

    // The port defaults to the instance's stored port when nonzero, else 27017.
    const std::string defaultPort = instance.instance.port ? std::to_string(instance.instance.port) : "27017";
    const std::string portText = line.Get("port", defaultPort);
    char* end = nullptr;
    const long port = std::strtol(portText.c_str(), &end, 10);
    // The end pointer catches trailing text: "27017x" and "" are refused, as are 0 and 70000.
    if (portText.empty() || *end != '\0' || port <= 0 || port > 65535)
        return Fail("browse: invalid port [" + portText + "]");
    // Host precedence: --host, then the instance's host name, then the client's network host name.
    const std::string host =
        line.Get("host", instance.instance.hostName.empty() ? client.networkHostName : instance.instance.hostName);
    const std::string binPath = line.Get("bin-path", instance.instance.binPath);
    if (binPath.empty()) return Fail("browse: --bin-path is required (the directory of the MongoDB tools)");

    // Another registered address of the client may still answer; only a
    // client with nowhere else to try is refused here.
    if (!host.empty() && !Resolves(host)) {
        // Any other client address that resolves keeps the browse going with only a warning; an
        // empty host skips the check.
        const bool otherAddress = std::any_of(client.ipAddresses.begin(), client.ipAddresses.end(),
                                              [&](const std::string& ip) { return ip != host && Resolves(ip); });
        if (!otherAddress) return Fail("browse: the host name [" + host + "] does not resolve");
        std::fprintf(stderr, "kaxrun: the host name [%s] does not resolve; trying the other addresses of client %s\n",
                     host.c_str(), client.name.c_str());
    }

    // Stored credentials are used unless --user is given, which prompts for a fresh password.
    std::string user = instance.instance.dbUser, protectedPassword = instance.instance.encryptedDbPassword;
    if (line.Has("user")) {
        user = line.Get("user");
        std::string clear;
        if (CZuError err = ReadSecret("Password for database user " + user + ": ", clear)) return Fail(ErrorText(err));
        const bool ok = TWPassword::encrypt(clear, protectedPassword);
        // The clear-text copy is overwritten with zero bytes once encryption has been attempted,
        // before its result is checked.
        clear.assign(clear.size(), '\0');
        if (!ok) return Fail("browse: the password could not be protected");
    }

    ModuleLoader module;
    if (CZuError err = module.Load(line.Get("module", ModuleLoader::DefaultPath()))) return Fail(ErrorText(err));
    // An empty pointer means the loaded module offers no cluster browse.
    std::unique_ptr<DistributedKax::IClientBrowse> browse = module.CreateClientBrowse(0);
    if (!browse) return Fail("the module [" + module.GetPath() + "] offers no cluster browse");

    const App::MachineBrowseReq request =
        MakeRequest(instance.instance.instanceId, client, host, int(port), binPath, user, protectedPassword);
    App::MachineBrowseResp response;
    App::GenericResp generic;
    std::fprintf(stderr, "Discovering the deployment behind %s:%ld (client %s)...\n", host.c_str(), port,
                 client.name.c_str());
    // The browse runs against the root path; a failed call ends the command before any output.
    if (CZuError err = browse->MachineBrowse("/", 0, &request, &response, &generic)) return Fail(ErrorText(err));
    browse.reset();

    // With --xml the raw response and generic reply are printed before the error check, so
    // failures show them too.
    if (line.Has("xml")) std::printf("%s\n%s\n", response.SerializeToXml().c_str(), generic.SerializeToXml().c_str());
    if (generic.errorCode != 0) return Fail(generic.errorMessage + " (code " + std::to_string(generic.errorCode) + ")");
    App::MongoDBConfig config;
    // Only the first browse item's config is read; a response without one leaves serverList empty
    // and ends in the failure below.
    if (!response.browseItems.empty() && response.browseItems[0].mdbConfig)
        if (CZuError err = config.Unserialize(*response.browseItems[0].mdbConfig)) return Fail(ErrorText(err));
    if (config.serverList.empty())
        return Fail("no replica set or sharded cluster was found behind " + host + ":" + std::to_string(port) +
                    " (a single server without replication is not supported; the agent log tells more)");
    if (!line.Has("xml")) std::fputs(MongoDbKax::TopologyReport::FormatTable(config).c_str(), stdout);

    if (dataAccess.empty()) return kOk;
    const std::vector<std::string> members = DataMembers(config);
    // Every chosen member is checked before anything is saved, so one unknown member leaves the
    // registry unchanged.
    for (const std::string& chosen : dataAccess)
        if (std::find(members.begin(), members.end(), chosen) == members.end())
            return Fail("browse: [" + chosen + "] is not a data-bearing member of the deployment; nothing saved");
    // The choice is stored against the instance id taken from the registry.
    if (CZuError err = Registry::ChooseDataAccessNodes(instance.instance.instanceId, dataAccess))
        return Fail(ErrorText(err));
    std::printf("Saved the data access nodes of instance %s: ", instanceName.c_str());
    for (size_t i = 0; i < dataAccess.size(); ++i) std::printf("%s%s", i ? ", " : "", dataAccess[i].c_str());
    std::printf("\n");
    return kOk;
}

} // namespace Cli
