// The utility process's side of the remote-command channel.
#include <cstdint>
#include <cstdlib>

#include "host/LogWriter.h"
#include "host/NameValueMessage.h"
#include "host/PlatformInfo.h"
#include "utilprocess/UtilityCommands.h"

namespace MongoDbKax::Utility {

CZuError AttachBack(CTwNetwork& network, int argc, const char* const* argv) {
    bool timedOut = false;
    if (CZuError err = network.AttachBackToCaller(argc, argv, timedOut)) {
        if (timedOut)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure,
                                           "Timed out while attaching back to the caller");
        return err.Push(FXLOC);
    }
    return {};
}

namespace {

// nUtilityReplySendTimeoutInSec (section Kestrix, seconds, default 120): how
// long the utility tries to hand its reply to the caller. A caller that stopped
// reading would otherwise keep the utility (and what it holds) alive for good;
// too short a limit fails a reply to a caller that is merely busy. 0 or less
// keeps the default.
constexpr int kDefaultSendSeconds = 120;

int SendSeconds() {
    int64_t seconds = 0;
    if (TWPlatformInfo::getNumber(TWSettingSections::Agent, "nUtilityReplySendTimeoutInSec", seconds) && seconds > 0 &&
        seconds <= INT32_MAX)
        return int(seconds);
    return kDefaultSendSeconds;
}

} // namespace

CZuError SendReply(CTwNetwork& network, const std::string& name, const std::string& value) {
    bool timedOut = false;
    const int limit = SendSeconds();
    if (CZuError err = network.SendXMLMessage(App::MakeNameValueMessage(name, value), timedOut, limit)) {
        if (timedOut)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure,
                                           "Timed out after [%d] seconds while sending message", limit);
        return err.Push(FXLOC);
    }
    return {};
}

uint64_t UnsignedArgument(const CProgramArguments& args, const char* name) {
    return std::strtoull(args.GetValueOrEmpty(name).c_str(), nullptr, 10);
}

} // namespace MongoDbKax::Utility
