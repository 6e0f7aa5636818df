/*
 * The controller takes its settings from the program arguments and the node init message, and it
 * requires a dump store directory. Each task's payload becomes an entity and a new worker, and a
 * mutex makes the tasks run one at a time. Errors the worker marks as not fatal are counted, and
 * the count goes into the controller-done message. isControllerDone deletes the DumpStore
 * directory each time it is called.
 */
#include "granular/MongoDbGranularRestoreController.h"

#include <cstdlib>

#include "host/Files.h"
#include "host/LogWriter.h"
#include "host/ProgramArguments.h"

namespace MongoDbKax {
namespace {
// The key under which the non-fatal error count goes into the done message.
constexpr const char* kNonFatalCount = "GranularRestoreNonFatalErrorCount";
// The node init key that gives the directory where dumps are placed.
constexpr const char* kDumpStoreDir = "dumpStoreDir";
} // namespace

MongoDbGranularRestoreController::MongoDbGranularRestoreController()
    : m_config(std::make_unique<MongoDbGranularRestoreControllerClientConfig>()) {}

CZuError MongoDbGranularRestoreController::OnMessage(const CNMessageBase&) { return CZuError(); }

// One worker, recorded in the config too, to match the tasks running one at a time.
int MongoDbGranularRestoreController::getNumberOfWorkers() {
    m_config->workerCount = 1;
    return 1;
}

CZuError MongoDbGranularRestoreController::processNodeInit(const CNMessageBase& nodeInit) {
    CProgramArgumentsPtr args = GetProgramArguments();
    if (!args) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "No program arguments");
    // The job arguments are parsed before the base init runs.
    CZuError err = m_config->parseArguments(*args);
    if (err) return err.Push(FXLOC);
    std::string text;
    if ((err = args->GetValue("destInstanceId", text))) return err.Push(FXLOC);
    // strtoull yields 0 for text that is not a number.
    m_config->destInstanceId = std::strtoull(text.c_str(), nullptr, 10);
    ZULOG_NORMAL("Received destination instance id [%s] [%lu] from coordinator", text.c_str(),
                 (unsigned long)m_config->destInstanceId);
    m_config->unconditionalOverwrite = args->IsFlagPresent("unconditionalOverwrite");
    if ((err = CController::processNodeInit(nodeInit))) return err.Push(FXLOC);
    if (nodeInit.GetTag() != DistributedKax::FrameworkMessage::NodeInit)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Failed to cast message to NodeInit type");
    m_config->dumpStoreDir = GetNodeInitValue(kDumpStoreDir);
    ZULOG_NORMAL("Received [%s] as [%s]", kDumpStoreDir, m_config->dumpStoreDir.c_str());
    if (m_config->dumpStoreDir.empty()) {
        ZULOG_ERROR("Failed to get [%s] from coordinator", kDumpStoreDir);
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Failed to get [%s] from coordinator",
                                       kDumpStoreDir);
    }
    return CZuError();
}

CZuError MongoDbGranularRestoreController::getStreamRequest(DistributedKax::CStreamRequest& request) {
    CZuError err = CController::getStreamRequest(request);
    // A failure or a zero count both become a "no streams required" error.
    if (err || request.count == 0) {
        ZULOG_NORMAL("No streams needed for Granular restore");
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NoStreamsRequired, "no streams required");
    }
    request.streamType = 1;
    ZULOG_NORMAL("prepared stream request [%d] for DATA", request.count);
    return CZuError();
}

CZuError MongoDbGranularRestoreController::OnTask(int, const DistributedKax::CTaskInfo& task,
                                                  DistributedKax::CTaskCompleteMessage&) {
    // The lock is held for the whole task, so a second task waits until this one has finished.
    std::lock_guard<std::mutex> guard(m_config->taskLock);
    ZULOG_NORMAL("Payload received: [%s]", task.payload.c_str());
    App::MongoDBDestGranularEntity entity;
    if (entity.UnserializeFromXml(task.payload).IsError())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure,
                                       "Failed to unserialize message from coordinator [%s]", task.payload.c_str());
    // Each task gets a new worker, which replaces the previous one.
    m_worker = std::make_shared<MongoDbGranularRestoreWorker>();
    CZuError err =
        m_worker->Initialize(entity, m_config->destInstanceId, m_config->dumpStoreDir, static_cast<int>(task.taskId),
                             m_config->jobId, m_config->unconditionalOverwrite);
    if (err) return err.Push(FXLOC, "Failed to initialize granular restore worker");
    if ((err = m_worker->DoRestore())) {
        // A non-fatal error is counted and the task reports success.
        if (!m_worker->IsFatalError()) {
            ++m_nonFatalErrors;
            return CZuError();
        }
        return err.Push(FXLOC, "Granular restore failed in worker");
    }
    return CZuError();
}

CZuError MongoDbGranularRestoreController::SetAdditionalCtrlDoneValues(DistributedKax::CControllerDoneMessage& done) {
    ZULOG_NORMAL("Setting Non-Fatal error count option in controller done message as [%u]", m_nonFatalErrors);
    // The count is added as a decimal string before the base class adds its own values.
    done.pairs.emplace_back(kNonFatalCount, std::to_string(m_nonFatalErrors));
    return CController::SetAdditionalCtrlDoneValues(done);
}

// Always reports done, and each call tries to remove the "DumpStore" directory; for example, "/s"
// gives "/s/DumpStore".
bool MongoDbGranularRestoreController::isControllerDone() {
    ZULOG_NORMAL("Controller Done.....................");
    ZULOG_NORMAL("Deleting dump store directory");
    if (!m_config->dumpStoreDir.empty()) {
        const std::string dir = FXPath::Join(m_config->dumpStoreDir, "DumpStore");
        ZULOG(3, "Deleting [%s]", dir.c_str());
        if (CZuDirectory::RemoveTree(dir).IsError()) ZULOG_ERROR("Failed to delete dump directory [%s]", dir.c_str());
    }
    return true;
}

} // namespace MongoDbKax
