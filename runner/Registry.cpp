// Registrations go through the entity API (host/Entities.h); the listings and
// lookups by name that API does not offer read the ids from its tables and
// then use the API.
#include "runner/Registry.h"
#include "runner/ConsoleClusterConfig.h"
#include "runner/OperatorInput.h"

#include <cctype>
#include <cstdlib>
#include <set>

#include "host/Files.h"
#include "host/Password.h"
#include "host/Platform.h"
#include "platform/StateDb.h"

// The console configuration of an instance: the client of its master node
// and the data access nodes ("host:port" joined by ",") the user chose.
KAX_STATE_SCHEMA("console_configs", "CREATE TABLE IF NOT EXISTS console_configs ("
                                    " instance_id INTEGER PRIMARY KEY,"
                                    " master_client TEXT NOT NULL,"
                                    " data_access_nodes TEXT NOT NULL DEFAULT '')");

namespace Registry {

namespace {

using Row = StateDb::Row;

// Column readers of the state database.
constexpr auto Text = &StateDb::Text;

// Opens the state database on each call and passes the rows back unchanged; every failure is
// pushed with this location.
CZuError Query(const std::string& sql, const StateDb::Params& params, std::vector<Row>& rows) {
    StateDb* db = nullptr;
    if (CZuError err = StateDb::Get(db)) return err.Push(FXLOC);
    CZuError err = db->Query(sql, params, rows);
    return err.Push(FXLOC);
}

// Builds an InvalidArgument error whose text names both the field and the rejected value.
CZuError Invalid(const FXCodeLocation& where, const char* what, const std::string& value) {
    return FXErrorUtil::ErrorWin32(where, ZuCode::InvalidArgument, "invalid %s [%s]", what, value.c_str());
}

// A client or instance name doubles as a directory name.
bool IsPlainName(const std::string& name) {
    // At most 64 characters of letters, digits, '.', '_' and '-', and no leading '.' or '-', so
    // the name can't be "..", a hidden entry or an option.
    if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '-') return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

std::vector<std::string> SplitList(const std::string& joined) {
    std::vector<std::string> items;
    for (auto& item : FXString::SplitArguments(joined, ",", 0)) items.push_back(item);
    return items;
}

std::string JoinList(const std::vector<std::string>& items) {
    std::string joined;
    // Items are joined by commas with no trailing comma: {"a:1","b:2"} gives "a:1,b:2", and an
    // empty list gives "".
    for (const auto& item : items) joined += (joined.empty() ? "" : ",") + item;
    return joined;
}

// The first 127.0.x.y (x from 10) that no client uses as host or address.
CZuError NextFreeAddress(std::string& address) {
    // Host names and every listed IP count as used, so an address given only as an IP is also
    // skipped.
    std::vector<Row> rows;
    if (CZuError err = Query("SELECT net_host_name, ip_addresses FROM clients", {}, rows)) return err.Push(FXLOC);
    std::set<std::string> used;
    for (const auto& row : rows) {
        used.insert(Text(row, 0));
        for (auto& ip : SplitList(Text(row, 1))) used.insert(ip);
    }
    for (int x = 10; x < 255; ++x)
        for (int y = 1; y < 255; ++y) {
            std::string candidate = "127.0." + std::to_string(x) + "." + std::to_string(y);
            if (!used.count(candidate)) {
                address = candidate;
                return {};
            }
        }
    return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound, "no free loopback address is left");
}

CZuError CreateClientDirectories(const std::string& name) {
    std::string results;
    if (CZuError err = TWPI_CommClient::GetJobResultsDirectory(name, results)) return err.Push(FXLOC);
    // The "Subclient" directory sits beside the client's job results directory, not inside it.
    CZuError err = CZuDirectory::Create(FXPath::Join(FXPath::Parent(results), "Subclient"));
    return err.Push(FXLOC);
}

CZuError InstanceIdByName(const std::string& name, uint64_t& id) {
    std::vector<Row> rows;
    if (CZuError err = Query("SELECT id FROM mongodb_instances WHERE name = ?1", {name}, rows)) return err.Push(FXLOC);
    // An id of 0 means "no such instance"; RegisterInstance relies on that to tell a new instance
    // from an existing one.
    id = rows.empty() ? 0 : std::strtoull(Text(rows[0], 0).c_str(), nullptr, 10);
    return {};
}

CZuError LoadView(uint64_t instanceId, InstanceView& view) {
    if (CZuError err = MongoDBInstance::ById(instanceId, view.instance)) return err.Push(FXLOC);
    std::vector<Row> rows;
    if (CZuError err = Query("SELECT master_client, data_access_nodes FROM console_configs WHERE instance_id = ?1",
                             {std::to_string(instanceId)}, rows))
        return err.Push(FXLOC);
    // Without a console row, the view keeps its default master client and data access nodes.
    if (!rows.empty()) {
        view.masterClient = Text(rows[0], 0);
        view.dataAccessNodes = SplitList(Text(rows[0], 1));
    }
    if (CZuError err = Query("SELECT marlex_id, app_id FROM applications WHERE instance_id = ?1"
                             " ORDER BY marlex_id, app_id",
                             {std::to_string(instanceId)}, rows))
        return err.Push(FXLOC);
    view.applications.clear();
    // Applications are listed as "MARLEX:APP", sorted by both numbers, the same form
    // IsApplicationText accepts.
    for (const auto& row : rows) view.applications.push_back(Text(row, 0) + ":" + Text(row, 1));
    return {};
}

} // namespace

bool IsApplicationText(const std::string& text) {
    size_t colon = text.find(':');
    // Needs digits on both sides of exactly one colon: "12:34" passes, while ":5", "12:" and
    // "1:2:3" fail.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (i != colon && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    // strtoull saturates on overflow, so an over-long number still exceeds UINT32_MAX and is
    // refused.
    return std::strtoull(text.c_str(), nullptr, 10) <= UINT32_MAX &&
           std::strtoull(text.c_str() + colon + 1, nullptr, 10) <= UINT32_MAX && text.size() < 24;
}

CZuError RegisterClient(const ClientRegistration& registration, TWClient& saved, bool& existed) {
    // Every input is checked before anything is written, so a bad --ip leaves the stored client
    // untouched.
    if (!IsPlainName(registration.name)) return Invalid(FXLOC, "client name", registration.name);
    std::string error;
    if (!registration.host.empty() && !OperatorInput::IsHost(registration.host, error))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "--host: %s", error.c_str());
    for (const auto& ip : registration.ipAddresses)
        if (!OperatorInput::IsHost(ip, error))
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "--ip: %s", error.c_str());

    TWClient client;
    // Loading the existing record first makes a second registration an update that keeps fields
    // this function does not set.
    existed = TWClient::ByName(registration.name, client).IsSuccess();
    client.name = registration.name;
    client.shortName = registration.name;
    // An explicit host wins. Otherwise a host already stored is kept, and only a client with none
    // gets a new loopback address.
    if (!registration.host.empty())
        client.networkHostName = registration.host;
    else if (client.networkHostName.empty())
        if (CZuError err = NextFreeAddress(client.networkHostName)) return err.Push(FXLOC);
    // Without --ip, the host name also serves as the client's only address.
    client.ipAddresses =
        registration.ipAddresses.empty() ? std::vector<std::string>{client.networkHostName} : registration.ipAddresses;
    if (CZuError err = TWClient::Save(client)) return err.Push(FXLOC);
    if (CZuError err = CreateClientDirectories(client.name)) return err.Push(FXLOC);
    saved = client;
    return {};
}

CZuError ListClients(std::vector<TWClient>& clients) {
    std::vector<Row> rows;
    // Instance pseudo clients are left out, so only registered machines are listed.
    if (CZuError err = Query("SELECT id FROM clients WHERE id NOT IN"
                             " (SELECT pseudo_client_id FROM mongodb_instances) ORDER BY id",
                             {}, rows))
        return err.Push(FXLOC);
    clients.clear();
    for (const auto& row : rows) {
        TWClient client;
        if (CZuError err = TWClient::ById(std::strtoull(Text(row, 0).c_str(), nullptr, 10), client))
            return err.Push(FXLOC);
        clients.push_back(std::move(client));
    }
    return {};
}

CZuError RegisterInstance(const InstanceRegistration& registration, InstanceView& saved) {
    if (!IsPlainName(registration.name)) return Invalid(FXLOC, "instance name", registration.name);
    if (registration.port <= 0 || registration.port > 65535)
        return Invalid(FXLOC, "port", std::to_string(registration.port));
    std::string error;
    if (!registration.host.empty() && !OperatorInput::IsHost(registration.host, error))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "--host: %s", error.c_str());
    for (const auto& app : registration.applications)
        if (!IsApplicationText(app)) return Invalid(FXLOC, "application (want MARLEX:APP)", app);
    for (const auto& node : registration.dataAccessNodes) {
        std::string host;
        int port = 0;
        if (!OperatorInput::ParseHostPort(node, host, port, error))
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "--data-access: %s", error.c_str());
    }
    // A user and a password must be given together or both left out.
    if (registration.password.empty() != registration.dbUser.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "a database user and its password go together");

    TWClient master;
    if (CZuError err = TWClient::ByName(registration.masterClient, master))
        return err.Push(FXLOC, "the master node's client [%s] is not registered", registration.masterClient.c_str());

    // A known name loads the existing instance, so re-registering updates it rather than adding
    // another.
    uint64_t instanceId = 0;
    if (CZuError err = InstanceIdByName(registration.name, instanceId)) return err.Push(FXLOC);
    MongoDBInstance instance;
    if (instanceId != 0)
        if (CZuError err = MongoDBInstance::ById(instanceId, instance)) return err.Push(FXLOC);

    TWClient pseudo;
    // A client with the instance's name is allowed only if it is already this instance's pseudo
    // client.
    if (TWClient::ByName(registration.name, pseudo).IsSuccess() && pseudo.id != instance.pseudoClientId)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument,
                                       "a client named [%s] exists; the instance needs a name of its own",
                                       registration.name.c_str());
    pseudo = TWClient();
    pseudo.name = registration.name;
    pseudo.shortName = registration.name;
    if (CZuError err = TWClient::Save(pseudo)) return err.Push(FXLOC);

    instance.instanceId = instanceId;
    instance.instanceName = registration.name;
    // Without --host, the instance is reached on the master client's network host name.
    instance.hostName = registration.host.empty() ? master.networkHostName : registration.host;
    instance.port = registration.port;
    instance.dbUser = registration.dbUser;
    // Cleared first, so a registration without a password removes any stored one.
    instance.encryptedDbPassword.clear();
    if (!registration.password.empty() && !TWPassword::encrypt(registration.password, instance.encryptedDbPassword))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "the password could not be protected");
    instance.binPath = registration.binPath;
    instance.osUser = registration.osUser;
    instance.pseudoClientId = pseudo.id;
    if (CZuError err = MongoDBInstance::Save(instance)) return err.Push(FXLOC);

    // The texts were validated above, so each one has a colon and both numbers fit in 32 bits.
    for (const auto& app : registration.applications) {
        size_t colon = app.find(':');
        ApplicationId application(uint32_t(std::strtoul(app.substr(0, colon).c_str(), nullptr, 10)),
                                  uint32_t(std::strtoul(app.substr(colon + 1).c_str(), nullptr, 10)));
        application.instanceId = instance.instanceId;
        if (CZuError err = application.Save()) return err.Push(FXLOC);
    }
    StateDb* db = nullptr;
    if (CZuError err = StateDb::Get(db)) return err.Push(FXLOC);
    // Upserts the console row, so the master client and node list are replaced on re-registration.
    if (CZuError err =
            db->Exec("INSERT INTO console_configs (instance_id, master_client, data_access_nodes) VALUES (?1, ?2, ?3)"
                     " ON CONFLICT (instance_id) DO UPDATE SET master_client = excluded.master_client,"
                     " data_access_nodes = excluded.data_access_nodes",
                     {std::to_string(instance.instanceId), master.name, JoinList(registration.dataAccessNodes)}))
        return err.Push(FXLOC);
    if (CZuError err = SaveDataAccessNodes(instance.instanceId, registration.dataAccessNodes)) return err.Push(FXLOC);
    // Re-reads the stored records, so `saved` shows what the database now holds rather than the
    // input.
    CZuError err = LoadView(instance.instanceId, saved);
    return err.Push(FXLOC);
}

CZuError ChooseDataAccessNodes(uint64_t instanceId, const std::vector<std::string>& dataAccessNodes) {
    StateDb* db = nullptr;
    if (CZuError err = StateDb::Get(db)) return err.Push(FXLOC);
    // UPDATE touches only an existing row; an instance with no console row is left unchanged here,
    // though SaveDataAccessNodes still runs.
    if (CZuError err = db->Exec("UPDATE console_configs SET data_access_nodes = ?2 WHERE instance_id = ?1",
                                {std::to_string(instanceId), JoinList(dataAccessNodes)}))
        return err.Push(FXLOC);
    return SaveDataAccessNodes(instanceId, dataAccessNodes).Push(FXLOC);
}

CZuError ListInstances(std::vector<InstanceView>& instances) {
    std::vector<Row> rows;
    if (CZuError err = Query("SELECT id FROM mongodb_instances ORDER BY id", {}, rows)) return err.Push(FXLOC);
    instances.clear();
    for (const auto& row : rows) {
        InstanceView view;
        // Any one instance that fails to load aborts the listing and discards the rest.
        if (CZuError err = LoadView(std::strtoull(Text(row, 0).c_str(), nullptr, 10), view)) return err.Push(FXLOC);
        instances.push_back(std::move(view));
    }
    return {};
}

CZuError CoordinatingClientOf(const std::string& application, std::string& client) {
    if (!IsApplicationText(application)) return Invalid(FXLOC, "application (want MARLEX:APP)", application);
    size_t colon = application.find(':');
    ApplicationId app(uint32_t(std::strtoul(application.substr(0, colon).c_str(), nullptr, 10)),
                      uint32_t(std::strtoul(application.substr(colon + 1).c_str(), nullptr, 10)));
    // Resolve supplies the instanceId used below; an unknown application fails here.
    if (CZuError err = app.Resolve()) return err.Push(FXLOC, "application [%s] is not registered", application.c_str());
    InstanceView view;
    if (CZuError err = LoadView(app.instanceId, view)) return err.Push(FXLOC);
    // An instance whose console row is missing or has an empty master client has no coordinator to
    // name.
    if (view.masterClient.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound, "instance [%s] has no master node client",
                                       view.instance.instanceName.c_str());
    client = view.masterClient;
    return {};
}

} // namespace Registry
