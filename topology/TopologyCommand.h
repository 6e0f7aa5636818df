#pragma once
// The one way the topology operations talk to a member: an administrative
// command through the utility's driver connection, its reply parsed, and the
// command counted in the utility's topology state.
#include <string>

#include "access/MongoDbUtil.h"

namespace MongoDbKax::TopologyCommand {

// 0 = the command succeeded and `reply` holds its parsed reply (an empty
// object when the text is not JSON); -1 = it failed (the connection's last
// error tells why). `text`, when given, receives the reply text.
int Run(MongoDbUtil& util, const std::string& host, int port, const std::string& command, JsonObject& reply,
        std::string* text = nullptr);

// The refusal of a server older than the supported versions (3.6 to 5.0:
// the driver speaks to wire version 6 and later), naming it and its version.
std::string UnsupportedServerText(const std::string& host, int port, const std::string& version);
// The same from the driver's refusal text, whose wire version tells the release.
std::string TooOldServerText(const std::string& host, int port, const std::string& driverText);

// False (and an empty object) when `text` is not a JSON object.
bool Parse(const std::string& text, JsonObject& out);

} // namespace MongoDbKax::TopologyCommand
