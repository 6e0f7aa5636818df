#pragma once
// The node side of a granular restore: one task per item, each run by a fresh
// worker, one task at a time. Items that fail only because they exist in the
// destination (without overwrite) are counted and reported to the
// coordinator instead of failing their task.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "granular/MongoDbGranularRestoreWorker.h"
#include "host/DistributedKax.h"

namespace MongoDbKax {

class MongoDbGranularRestoreControllerClientConfig : public DistributedKax::CClientConfig {
public:
    MongoDbGranularRestoreControllerClientConfig() : CClientConfig(2) {}
    uint64_t destInstanceId = 0;
    bool unconditionalOverwrite = false;
    std::string dumpStoreDir;
    int workerCount = 0;
    std::mutex taskLock;
};

class MongoDbGranularRestoreController : public DistributedKax::CController {
public:
    MongoDbGranularRestoreController();
    ~MongoDbGranularRestoreController() override = default;

    CZuError OnMessage(const CNMessageBase& message) override;
    int getNumberOfWorkers() override;
    CZuError OnTask(int worker, const DistributedKax::CTaskInfo& task,
                    DistributedKax::CTaskCompleteMessage& result) override;
    CZuError SetAdditionalCtrlDoneValues(DistributedKax::CControllerDoneMessage& done) override;
    CZuError getStreamRequest(DistributedKax::CStreamRequest& request) override;
    CZuError processNodeInit(const CNMessageBase& nodeInit) override;
    bool isControllerDone() override;
    DistributedKax::CClientConfig* getClientConfigObject() override { return m_config.get(); }

    uint32_t GetNonFatalErrorCount() const { return m_nonFatalErrors; }

private:
    std::unique_ptr<MongoDbGranularRestoreControllerClientConfig> m_config;
    std::shared_ptr<MongoDbGranularRestoreWorker> m_worker;
    uint32_t m_nonFatalErrors = 0;
};

} // namespace MongoDbKax
