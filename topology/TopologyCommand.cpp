/*
 * Sends administrative commands for topology discovery and turns the driver's refusal of an old
 * server into readable text. Run counts each command, runs it through MongoDbUtil, records the
 * first too-old refusal in the topology state, and parses whatever reply text came back.
 */
#include "topology/TopologyCommand.h"

#include "access/MongoDbConnection.h"

#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

namespace MongoDbKax::TopologyCommand {

bool Parse(const std::string& text, JsonObject& out) {
    // Parsing without exceptions yields a discarded value on bad text; that, or any non-object
    // such as an array, becomes an empty object.
    out = JsonObject::parse(text, nullptr, false);
    if (out.is_object()) return true;
    out = JsonObject::object();
    return false;
}

std::string UnsupportedServerText(const std::string& host, int port, const std::string& version) {
    return "MongoDB server [" + host + ":" + std::to_string(port) + "] runs version [" + version +
           "], which is not supported; supported versions are 3.6 to 5.0";
}

std::string TooOldServerText(const std::string& host, int port, const std::string& driverText) {
    // The driver says "... reports wire version N, but this version of
    // libmongoc requires at least 6 (MongoDB 3.6)".
    static const std::pair<int, const char*> kReleases[] = {
        {0, "older than 2.6"}, {2, "2.6"}, {3, "3.0"}, {4, "3.2"}, {5, "3.4"}};
    std::string version = "older than 3.6";
    static const std::string kMarker = "wire version ";
    const size_t at = driverText.find(kMarker);
    if (at != std::string::npos) {
        // kReleases is ascending, so the last threshold the wire version reaches wins: wire 4
        // gives "3.2", and wire 0 or text that is not a number gives "older than 2.6". Without the
        // marker, "older than 3.6" stays.
        const int wire = std::atoi(driverText.c_str() + at + kMarker.size());
        for (const auto& [w, name] : kReleases)
            if (wire >= w) version = name;
    }
    return UnsupportedServerText(host, port, version);
}

int Run(MongoDbUtil& util, const std::string& host, int port, const std::string& command, JsonObject& reply,
        std::string* text) {
    // The command is counted before it is sent, so failed commands are counted too.
    ++util.GetTopology().commandsSent;
    std::string replyText;
    const int rc = util._RunMongoAdminCmd(host, port, command, true, replyText);
    // Only the first refusal is kept; later too-old members do not replace it.
    if (rc != 0 && util.GetConnection()->LastErrorWasServerTooOld() && util.GetTopology().refusal.empty())
        util.GetTopology().refusal = TooOldServerText(host, port, util.GetConnection()->GetLastErrorMsg());
    Parse(replyText, reply);
    if (text) *text = std::move(replyText);
    // Every nonzero driver code becomes -1, and the reply is parsed even when the command failed.
    return rc == 0 ? 0 : -1;
}

} // namespace MongoDbKax::TopologyCommand
