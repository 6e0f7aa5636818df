#pragma once
// Node side of a full restore: restores the items of its tasks to the paths
// the plan's map file gives (data phase) or to the oplog staging area (log
// phase).
#include <string>

#include "host/TWDC_FileSystem.h"
#include "restore/MongoDbRestoreTask.h"

namespace MongoDbKax {

class MongoDbRestoreController : public TWDC_FileSystem::CFSRestoreController {
public:
    CZuError OnControllerStarted() override;
    CZuError processNodeInit(const CNMessageBase& nodeInit) override;
    CZuError OnTask(int worker, const DistributedKax::CTaskInfo& task,
                    DistributedKax::CTaskCompleteMessage& result) override;

    // Restores every item of `task`; the items that failed are named in the
    // error, and the others are restored all the same. `restored` counts.
    static CZuError RestoreItems(const MongoDbRestoreTask_t& task, size_t& restored, size_t& skipped);

private:
    bool m_logPhase = false;
    std::string m_stagingPath;
};

} // namespace MongoDbKax
