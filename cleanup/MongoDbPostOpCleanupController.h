#pragma once
// The node side of the post-operation phase: removes the dumps the log
// backup stored (and only their lines in the "LogFiles" lists), then the
// numbered collect files and the replica-set map.
#include <memory>
#include <string>
#include <vector>

#include "host/DistributedKax.h"

namespace MongoDbKax {

class MongoDbPostOpCleanupController : public DistributedKax::CController {
public:
    MongoDbPostOpCleanupController();
    ~MongoDbPostOpCleanupController() override;
    CZuError processNodeInit(const CNMessageBase& message) override;
    CZuError OnControllerStarted() override;
    int getNumberOfWorkers() override { return 0; }
    CZuError OnMessage(const CNMessageBase&) override { return {}; }
    CZuError OnStartStream(int) override { return {}; }
    CZuError OnStopStream(int) override { return {}; }
    CZuError OnTask(int, const DistributedKax::CTaskInfo&, DistributedKax::CTaskCompleteMessage&) override {
        return {};
    }
    CZuError OnStopTask(int64_t) override { return {}; }
    bool isControllerDone() override { return m_controllerDone; }
    DistributedKax::CClientConfig* getClientConfigObject() override;

    // Removes, under the staging lock, each dump listed in the "LogFiles"
    // lists of `appResultsDir` that job `jobId` stored: its index holds an
    // entry for the dump's path with the same size, and the range it records
    // is the one the dump's name gives. The line goes with the dump (also
    // when the dump itself is already gone). `removed` counts the lines.
    static CZuError CleanupStoredDumps(const std::string& appResultsDir, int64_t jobId, int& removed);
    // Numbered collect files (and their pieces) and the replica-set map.
    static void CleanupCollectFiles(const std::string& appResultsDir);

private:
    std::shared_ptr<DistributedKax::CClientConfig> m_config;
    bool m_doCleanupDumps = false;
    bool m_controllerDone = false;
};

} // namespace MongoDbKax
