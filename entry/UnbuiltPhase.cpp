/*
 * Both classes fail every life-cycle call they override with one error that names their
 * capability, and each logs that error as it builds it. The caller's location is passed in, so
 * each error points at the method that failed.
 */
#include "entry/UnbuiltPhase.h"

#include "host/LogWriter.h"

namespace MongoDbKax {
namespace {

// Logs the message and returns the error with code kCapabilityNotBuilt.
CZuError MakeNotBuilt(const FXCodeLocation& where, const std::string& capability) {
    ZULOG_ERROR("%s is not available in this build of the MongoDB agent", capability.c_str());
    return FXErrorUtil::ErrorWin32(where, kCapabilityNotBuilt,
                                   "%s is not available in this build of the MongoDB agent",
                                   capability.c_str());
}

}  // namespace

CZuError UnbuiltCoordinator::NotBuilt(const FXCodeLocation& where) const {
    return MakeNotBuilt(where, m_capability);
}

CZuError UnbuiltCoordinator::initialize(DistributedKax::CClientConfig*, CProgramArgumentsPtr,
                                        std::shared_ptr<TWJobClient>,
                                        std::shared_ptr<TWJobControlClient>) {
    return NotBuilt(FXLOC);
}

CZuError UnbuiltCoordinator::getTask(DistributedKax::CNode&, const DistributedKax::CTaskRequest&,
                                     DistributedKax::CTaskInfo& info) {
    // The task info is cleared before failing, so no earlier task details are handed out.
    info.Clear();
    return NotBuilt(FXLOC);
}

CZuError UnbuiltCoordinator::OnComplete() {
    // The phase status is set before the error is returned.
    setPhaseStatus(2, 1);
    return NotBuilt(FXLOC);
}

CZuError UnbuiltController::NotBuilt(const FXCodeLocation& where) const {
    return MakeNotBuilt(where, m_capability);
}

CZuError UnbuiltController::processNodeInit(const CNMessageBase&) { return NotBuilt(FXLOC); }

CZuError UnbuiltController::OnMessage(const CNMessageBase&) { return NotBuilt(FXLOC); }

CZuError UnbuiltController::OnTask(int, const DistributedKax::CTaskInfo& task,
                                   DistributedKax::CTaskCompleteMessage& result) {
    // The complete message carries this task's id and a Failed status, so the coordinator can
    // match the failure to its task.
    result.taskId = task.taskId;
    result.status = DistributedKax::TaskStatus::Failed;
    return NotBuilt(FXLOC);
}

}  // namespace MongoDbKax
