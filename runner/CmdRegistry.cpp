// kaxrun client ..., kaxrun instance ...
#include <cstdio>
#include <cstdlib>

#include "runner/Commands.h"
#include "runner/ErrorText.h"
#include "runner/OperatorInput.h"
#include "runner/Prompt.h"
#include "runner/Registry.h"
#include "runner/Table.h"

namespace Cli {

namespace {

// Joins the items with ", " and returns `none` ("-" by default) when the result is empty, so an
// empty list prints as a dash in table cells.
std::string Joined(const std::vector<std::string>& items, const char* none = "-") {
    std::string text;
    // The separator is chosen by whether text is still empty, so there is no leading comma. For
    // example, {"a","b"} gives "a, b".
    for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
    return text.empty() ? none : text;
}

std::string OrDash(const std::string& text) { return text.empty() ? "-" : text; }

} // namespace

// The name comes from the first word, the host from --host and the addresses from every --ip.
// RegisterClient fills `client` with the stored record and sets `existed` when the name was
// already known, which picks "Updated" over "Registered".
int ClientRegister(const CommandLine& line) {
    Registry::ClientRegistration registration;
    registration.name = line.Positionals()[0];
    registration.host = line.Get("host");
    registration.ipAddresses = line.GetAll("ip");
    TWClient client;
    bool existed = false;
    // On failure only the error text is reported, and nothing is printed on stdout.
    if (CZuError err = Registry::RegisterClient(registration, client, existed)) return Fail(ErrorText(err));
    std::printf("%s client %s (id %llu, host %s)\n", existed ? "Updated" : "Registered", client.name.c_str(),
                (unsigned long long)client.id, client.networkHostName.c_str());
    return kOk;
}

int ClientList(const CommandLine&) {
    std::vector<TWClient> clients;
    if (CZuError err = Registry::ListClients(clients)) return Fail(ErrorText(err));
    if (clients.empty()) {
        std::printf("No clients are registered (add one with: kaxrun client register NAME)\n");
        return kOk;
    }
    TextTable table({"Id", "Name", "Host", "Addresses"});
    for (const auto& c : clients)
        table.AddRow({std::to_string(c.id), c.name, OrDash(c.networkHostName), Joined(c.ipAddresses)});
    std::printf("%s", table.Render().c_str());
    return kOk;
}

// --client is required, and --port defaults to 27017 after the same ParsePort check as a typed
// value. A password is prompted for only when --user is given, and an empty password is refused
// before anything is stored.
int InstanceRegister(const CommandLine& line) {
    Registry::InstanceRegistration registration;
    registration.name = line.Positionals()[0];
    registration.masterClient = line.Get("client");
    if (registration.masterClient.empty())
        return Fail("instance register: --client is required (the client of the master node)");
    std::string error;
    if (!OperatorInput::ParsePort(line.Get("port", "27017"), registration.port, error))
        return Fail("instance register: --port: " + error);
    registration.host = line.Get("host");
    registration.dbUser = line.Get("user");
    registration.binPath = line.Get("bin-path");
    registration.osUser = line.Get("os-user");
    registration.applications = line.GetAll("app");
    registration.dataAccessNodes = line.GetAll("data-access");
    if (!registration.dbUser.empty()) {
        if (CZuError err =
                ReadSecret("Password for database user " + registration.dbUser + ": ", registration.password))
            return Fail(ErrorText(err));
        if (registration.password.empty()) return Fail("instance register: the password is empty");
    }
    Registry::InstanceView saved;
    CZuError err = Registry::RegisterInstance(registration, saved);
    // The typed password in `registration` is overwritten with NULs before the error is checked,
    // so this runs on the failure path as well as the success path.
    registration.password.assign(registration.password.size(), '\0');
    if (err) return Fail(ErrorText(err));
    // The "password stored encrypted" note is printed only when the saved instance has a database
    // user.
    std::printf("Registered MongoDB instance %s (id %llu) on client %s, %s:%d%s\n", saved.instance.instanceName.c_str(),
                (unsigned long long)saved.instance.instanceId, saved.masterClient.c_str(),
                saved.instance.hostName.c_str(), saved.instance.port,
                saved.instance.dbUser.empty() ? "" : ", password stored encrypted");
    return kOk;
}

int InstanceList(const CommandLine&) {
    std::vector<Registry::InstanceView> instances;
    if (CZuError err = Registry::ListInstances(instances)) return Fail(ErrorText(err));
    if (instances.empty()) {
        std::printf("No MongoDB instances are registered (add one with: kaxrun instance register)\n");
        return kOk;
    }
    // Host:port is always shown, and the other optional columns fall back to "-".
    TextTable table({"Id", "Name", "Master client", "Host:port", "DB user", "Tool path", "OS user", "Applications",
                     "Data access nodes"});
    for (const auto& v : instances)
        table.AddRow({std::to_string(v.instance.instanceId), v.instance.instanceName, OrDash(v.masterClient),
                      v.instance.hostName + ":" + std::to_string(v.instance.port), OrDash(v.instance.dbUser),
                      OrDash(v.instance.binPath), OrDash(v.instance.osUser), Joined(v.applications),
                      Joined(v.dataAccessNodes)});
    std::printf("%s", table.Render().c_str());
    return kOk;
}

} // namespace Cli
