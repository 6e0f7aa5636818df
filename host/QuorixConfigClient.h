#pragma once
// The file-share server of a data mover: a share presents the backup content
// of an application for a time window, read-only for the backup itself
// (every file is a copy made for the share, never the stored snapshot copy or
// media bytes), so a server started on the share's files may write to them.
//
// Layout of a share, per replica set: "<rs>/<backed-up absolute path>" for
// the snapshot backup's files (the latest snapshot backup that started at or
// before the window's end), and "<rs>/~Incremental~/LogFiles/<staging>/local"
// for the oplog dumps of the log backups after it, up to and including the
// first one whose last entry is at or after the window's end (that one holds
// the operations just before the end; an end of 0 takes them all).
//
// A share is reached with `mount -t nfs <host>:/<share name> <dir>`; on this
// platform the agent processes' program search path holds a `mount` that
// turns that into a bind mount of the share's directory (platform/README.md).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/ZuError.h"

namespace App {

struct QUORIXShareInfo {
    std::string shareName;
    uint64_t ferrantClientId = 0;
    std::string ferrantClientName;
    uint64_t backupSetId = 0;
    uint64_t subclientId = 0;
    std::vector<std::string> nfsClients; // network host names allowed to mount
};

struct SetQUORIXSharePropsReq {
    int requestType = 4;
    uint32_t marlexId = 0;
    uint32_t appId = 0;
    int64_t fromTime = 0;
    int64_t toTime = 0; // 0 = now
    // The snapshot backup (or copy of one) to present instead of the latest
    // one at or before toTime; 0 = that latest one.
    int64_t snapshotJobId = 0;
    // With chosenDumps set, exactly these stored oplog dumps (job id, index
    // path) are presented instead of the window's, in the given order, as
    // "<rs>/~Incremental~/LogFiles/chain/<rs>/<position, 6 digits>_<name>".
    bool chosenDumps = false;
    std::vector<std::pair<int64_t, std::string>> dumps;
    QUORIXShareInfo shareInfo;
    std::string Serialize() const;
};

struct SetQUORIXSharePropsResp {
    uint32_t shareId = 0; // 0 = no share
    std::string exportPath;
    int64_t snapshotJobId = 0;
    int filesPresented = 0;
};

} // namespace App

namespace Quorix {

class QuorixConfigClient {
public:
    QuorixConfigClient(const std::string& hostName, int64_t jobId, void* debugObject, int flags);

    // Readiness of the share server of the data mover.
    CZuError StartQuorixServer();
    // Builds the share's content; error 1168 when no snapshot backup of the
    // application started at or before the window's end, 22 for a share name
    // that is not a plain name. A failure leaves no share behind.
    CZuError CreateQuorixNetworkShare(const App::SetQUORIXSharePropsReq& request, App::SetQUORIXSharePropsResp& reply);
    // Removes the share and its content; 1168 for an unknown id. Refused
    // (error 16, busy) while the share's directory is still mounted somewhere.
    CZuError DeleteQuorixNetworkShare(uint32_t shareId);

    // "<state root>/quorix/exports": where share directories are.
    static std::string ExportRoot();

private:
    std::string m_hostName;
    int64_t m_jobId;
    bool m_started = false;
};

} // namespace Quorix
