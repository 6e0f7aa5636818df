/*
 * Answers a console browse request for a MongoDB deployment. It checks the request and both
 * response messages, then reads the master node's port, tool path, owning client and credentials
 * from the request's configuration. It runs a full discovery and returns the discovered
 * configuration as the single browse item. Discovery codes 127, 13 and 14 are copied into the
 * generic response with console text, and the call still succeeds. The utility used for the
 * discovery is kept under the mutex, so GetLastUtil can return the latest one after the call.
 */
#include "browse/CClientBrowse.h"

#include "access/MongoDbUtil.h"
#include "host/BrowseMessages.h"
#include "host/Entities.h"
#include "host/LogWriter.h"
#include "host/Password.h"
#include "topology/MongoDBConfig.h"

namespace MongoDbKax {
namespace {

// Logs the text and returns it as an invalid-argument error, so every malformed-request exit
// reports the same words in the log and to the caller.
CZuError Invalid(const FXCodeLocation& where, const char* text) {
    ZULOG_ERROR("%s", text);
    return FXErrorUtil::ErrorWin32(where, ZuCode::InvalidArgument, "%s", text);
}

// The console's words for the discovery results it can act on; null for the rest.
const char* KnownFailureText(int rc) {
    // Codes come from Discover. Any code not listed, including 0, gives null, so the generic
    // response keeps what the caller put in it.
    switch (rc) {
    case 127:
        return "Incorrect binary path";
    case 13:
        return "Failed to authenticate to mongodb server. Please check the provided DB username "
               "and password";
    case 14:
        return "Cannot find any mongod/mongos process that listens to the given port on the "
               "master node";
    default:
        return nullptr;
    }
}

// The request as a typed message, whether it came typed or as a plain tree.
CZuError ReadRequest(const CNMessageBase& request, App::MachineBrowseReq& out) {
    // A typed request is copied directly. Anything else is serialized to a plain tree and
    // unserialized into the typed message, so a plain tree with the same fields is accepted too.
    if (const auto* typed = dynamic_cast<const App::MachineBrowseReq*>(&request)) {
        out = *typed;
        return {};
    }
    CNMessageBase tree;
    request.Serialize(tree);
    if (CZuError err = out.Unserialize(tree)) {
        ZULOG_ERROR("Invalid MachineBrowseReq: %s", err.AsString().c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Invalid MachineBrowseReq [%s]",
                                       err.GetMessage().c_str());
    }
    return {};
}

} // namespace

std::shared_ptr<MongoDbUtil> CClientBrowse::GetLastUtil() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_util;
}

CZuError CClientBrowse::CreateFolder(const std::string&, int, const CNMessageBase*, CNMessageBase*) { return {}; }

CZuError CClientBrowse::MachineBrowse(const std::string& path, int clusterType, const CNMessageBase* request,
                                      CNMessageBase* response, CNMessageBase* genericResponse) {
    ZULOG(2, "MachineBrowse Started -- Path = %s clusterType = %d", path.c_str(), clusterType);
    // Both output messages are checked before the request, so a missing output is the error
    // reported even when the request is also null.
    if (!response || !genericResponse)
        return Invalid(FXLOC, "Invalid argument pass to remoteMachineBrowse (machineBrowseResp==NULL || "
                              "genericResp==NULL)");
    if (!request) return Invalid(FXLOC, "Invalid argument pass to remoteMachineBrowse (MachineBrowseReq == NULL)");

    // If the response is not a MachineBrowseResp, or it has no item list, the call fails with
    // WrongType before anything is written to it.
    auto* browseResponse = dynamic_cast<App::MachineBrowseResp*>(response);
    std::vector<App::DistributedAppsBrowseItem>* items = browseResponse ? browseResponse->getBrowseItems() : nullptr;
    if (!items) {
        ZULOG_ERROR("MachineBrowseResp::getBrowseItems failed");
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::WrongType, "MachineBrowseResp::getBrowseItems failed");
    }
    browseResponse->path = path;
    auto* generic = dynamic_cast<App::GenericResp*>(genericResponse);
    if (!generic) {
        ZULOG_ERROR("Invalid generic response [%s]", genericResponse->GetTag().c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::WrongType, "Invalid generic response [%s]",
                                       genericResponse->GetTag().c_str());
    }

    App::MachineBrowseReq browseRequest;
    if (CZuError err = ReadRequest(*request, browseRequest)) return err.Push(FXLOC);
    // Each nested level may be missing, and the dereferences below depend on these checks passing
    // in this order.
    if (!browseRequest.browseProperties) return Invalid(FXLOC, "Invalid DistributedAppsBrowseProperties");
    const App::DistributedAppsBrowseProperties& properties = *browseRequest.browseProperties;
    if (!properties.clusterConfig) return Invalid(FXLOC, "Invalid clusterConfig");
    if (!properties.clusterConfig->mdbConfig) return Invalid(FXLOC, "Invalid mdbConfig");
    App::MongoDBConfig mdbConfig;
    if (CZuError err = mdbConfig.Unserialize(*properties.clusterConfig->mdbConfig)) {
        ZULOG_ERROR("Invalid mdbConfig: %s", err.AsString().c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Invalid mdbConfig [%s]",
                                       err.GetMessage().c_str());
    }
    if (!mdbConfig.masterNode) return Invalid(FXLOC, "Invalid masterNode");
    const uint64_t instanceId = properties.instanceId;

    std::string dbUser, dbPassword;
    // Credentials are used only when a user name is set. Without one, both the user and the
    // password stay empty even if a password is present.
    if (mdbConfig.credentials && !mdbConfig.credentials->userName.empty()) {
        dbUser = mdbConfig.credentials->userName;
        // A password that cannot be decrypted is left empty: discovery then
        // reports the authentication failure the console understands.
        if (!mdbConfig.credentials->password.empty() &&
            !TWPassword::decrypt(mdbConfig.credentials->password, dbPassword))
            ZULOG_ERROR("Failed to decrypt the password of user [%s]", dbUser.c_str());
        ZULOG_NORMAL("dbUser=[%s]", dbUser.c_str());
    }

    const App::MongoDBServer& master = *mdbConfig.masterNode;
    const int port = static_cast<int>(master.port);
    ZULOG_NORMAL("Port Number=%d", port);
    if (!master.clientEntity) return Invalid(FXLOC, "Invalid clientEntity");
    // A master node with client id 0 ends the browse successfully without running discovery, so
    // the item list stays empty.
    if (master.clientEntity->clientId == 0) {
        ZULOG_NORMAL("MachineBrowse Finished -- Path = %s", path.c_str());
        return {};
    }
    ZULOG_NORMAL("Fetching client info");
    const uint64_t clientId = static_cast<uint64_t>(master.clientEntity->clientId);
    const std::string clientName = master.clientEntity->clientName;
    std::string host = master.clientEntity->hostName;
    std::string networkHost;
    TWClient client;
    // A failed client lookup is only logged: the host then comes from the entity alone, and if
    // that is empty too, discovery gets an empty host.
    if (CZuError err = TWClient::ById(clientId, client))
        ZULOG_ERROR("Failed to read client [%lu]: %s", clientId, err.AsString().c_str());
    else
        networkHost = client.networkHostName;
    // The entity's host name wins; the client's network host name is only the fallback.
    if (host.empty()) host = networkHost;
    ZULOG_NORMAL("Client Id=[%d] Name=[%s] Host=[%s] eHost=[%s]", static_cast<int>(clientId), clientName.c_str(),
                 host.c_str(), networkHost.c_str());

    // The lock is held through the whole discovery, so concurrent browses run one at a time and
    // GetLastUtil waits for the running one. Replacing m_util leaves earlier holders with the
    // previous utility.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_util = std::make_shared<MongoDbUtil>();
    MongoDbUtil& util = *m_util;
    util.SetMongoPort(port);
    util.GetTopology().masterClientId = clientId;
    util.SetMongoHost(host);
    // Starts as not sharded; discovery works out the real topology.
    util.GetTopology().sharded = false;
    util.SetDbCredentials(dbUser, dbPassword);
    util.SetBinPath(master.binPath);
    // An instance the console has not saved yet has no TLS settings of its
    // own; the connection then reads the plain setting names.
    if (instanceId != 0 && util.InitializeMongoDbConnection(instanceId) != 0)
        ZULOG_ERROR("Failed to initialize the connection settings of instance [%lu]", instanceId);
    ZULOG_NORMAL("Starting Discover Host=<%s> Port=<%d> ", host.c_str(), port);

    const int rc = util.Discover(true);
    ZULOG_NORMAL("retCode from Discover = %d", rc);
    // For example, rc 13 sets errorCode 13 and the authentication text. An rc of 0, or any
    // unlisted code, leaves the generic response unchanged.
    if (const char* text = KnownFailureText(rc)) {
        generic->errorCode = rc;
        generic->errorMessage = text;
    }

    // The item is added whatever rc was, so the console receives whatever configuration the
    // utility holds after a failed discovery as well.
    const App::MongoDBConfig& found = *util.GetClusterConfig();
    ZULOG_NORMAL("XML=[ %s ]", found.SerializeToXml().c_str());
    App::DistributedAppsBrowseItem item;
    CNMessageBase tree;
    found.Serialize(tree);
    item.mdbConfig = std::move(tree);
    items->push_back(std::move(item));
    ZULOG_NORMAL("MachineBrowse Finished -- Path = %s", path.c_str());
    return {};
}

} // namespace MongoDbKax
