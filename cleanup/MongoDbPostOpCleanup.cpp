/*
 * Runs the post-operation cleanup phase over the nodes of the last full backup. Parsing the
 * configuration takes the last full job id. Loading the nodes reads that job's participated-nodes
 * option and adds each client listed in it. The current job's node-collect mapping file decides
 * whether the nodes are told to clean up dumps. No tasks are handed out; nodes get only the
 * doCleanupDumps flag in their start acknowledgment. loadNodeConfiguration must run before the
 * acknowledgments and OnComplete, because it sets the results directory and the flag that they
 * read.
 */
#include "cleanup/MongoDbPostOpCleanup.h"

#include "host/Entities.h"
#include "host/Files.h"
#include "host/JobManager.h"
#include "host/LogWriter.h"
#include "host/Platform.h"
#include "logbackup/CMongoDbLogBackup.h"

namespace MongoDbKax {
namespace {

// Accepts only 1 to 19 ASCII digits, so stoll never sees a sign or a space. For example, "12345"
// gives 12345, while "-1", " 7" and "12a" are rejected.
bool ParseDecimal(const std::string& text, int64_t& value) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoll(text);
    return true;
}

} // namespace

CZuError CMongoDbPostOpCleanupConfig::parseArguments(const CProgramArguments& args) {
    if (CZuError err = CClientConfig::parseArguments(args)) return err.Push(FXLOC);
    std::string text;
    // -lfjob is required: the base client arguments are parsed first, then a missing or
    // non-numeric value fails the parse.
    if (CZuError err = args.GetValue("lfjob", text)) return err.Push(FXLOC, "Missing argument -lfjob");
    if (!ParseDecimal(text, lastFullJobId))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Invalid -lfjob [%s]", text.c_str());
    ZULOG_NORMAL("Found Last full jobs as [%llu]", (unsigned long long)lastFullJobId);
    return {};
}

MongoDbPostOpCleanup::MongoDbPostOpCleanup() : m_config(std::make_shared<CMongoDbPostOpCleanupConfig>()) {
    setStartAllNodes(true);
}
MongoDbPostOpCleanup::~MongoDbPostOpCleanup() = default;

DistributedKax::CClientConfig* MongoDbPostOpCleanup::getClientConfigObject() {
    // Recreated when null, so the caller always gets an object to fill.
    if (!m_config) m_config = std::make_shared<CMongoDbPostOpCleanupConfig>();
    return m_config.get();
}

CZuError MongoDbPostOpCleanup::initialize(DistributedKax::CClientConfig* config, CProgramArgumentsPtr args,
                                          std::shared_ptr<TWJobClient>, std::shared_ptr<TWJobControlClient>) {
    // A different object of the right type is copied into the phase's own, and the phase's own
    // object needs nothing. With no object, the arguments are parsed into it; with neither,
    // nothing is set. Any other configuration type fails with WrongType.
    if (config && config != m_config.get()) {
        auto* given = dynamic_cast<CMongoDbPostOpCleanupConfig*>(config);
        if (!given)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::WrongType, "the client configuration is not the phase's");
        *m_config = *given;
    } else if (!config && args) {
        if (CZuError err = m_config->parseArguments(*args)) return err.Push(FXLOC);
    }
    return {};
}

CZuError MongoDbPostOpCleanup::loadNodeConfiguration() {
    std::string results;
    if (CZuError err = TWPI_CommClient::GetJobResultsDirectory(TWPI_Focus::getFocusClientName(), results))
        return err.Push(FXLOC);
    // For example, results directory R, marlexId 2 and applicationId 15 give R/2/15.
    m_config->jobResultsDir = FXPath::Join(FXPath::Join(results, FXString::Format("%u", m_config->marlexId)),
                                           FXString::Format("%u", m_config->applicationId));
    // Must follow setting jobResultsDir, because the mapping file is read from that directory.
    m_doCleanupDumps = areAllTasksSuccessful();
    if (!m_doCleanupDumps)
        ZULOG_NORMAL("Not doing dump cleanup since one or more of the log backup tasks were unsuccessful");
    const unsigned long long lfj = (unsigned long long)m_config->lastFullJobId;
    ZULOG_NORMAL("Using last full job id [%llu]", lfj);
    std::string value;
    // The option is read under the last full job's id, not the current job's, so the node list is
    // the one that took part in that full backup. A non-zero return counts as failure.
    if (App::MiscOptions::getMiscOption(int64_t(lfj), JM_MULTINDOE_PARTICIPATEDNODES, value))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Couldn't get misc option JM_MULTINDOE_PARTICIPATEDNODES for job [%llu]", lfj);
    if (value.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "JM_MULTINDOE_PARTICIPATEDNODES is empty for job [%llu]", lfj);
    // For example, "101,102,x" adds 101 and 102 and only logs an error for x. A bad entry, or a
    // failing addNode, never fails the load.
    const std::vector<std::string> parts = FXString::SplitArguments(value, ",", 0);
    if (parts.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Node list is empty for job [%llu]", lfj);
    for (const std::string& part : parts) {
        int64_t id = 0;
        CZuError err = ParseDecimal(part, id)
                           ? addNode(uint64_t(id))
                           : FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "not a client id");
        if (err)
            ZULOG_ERROR("Failed to add node id[%s]. Error: [%s]", part.c_str(), err.AsString().c_str());
        else
            ZULOG_NORMAL("Added node id [%s]", part.c_str());
    }
    return {};
}

bool MongoDbPostOpCleanup::areAllTasksSuccessful() {
    // The mapping file is named from the current job's id, unlike the node list.
    const std::string path = FXPath::Join(m_config->jobResultsDir, NodeCollectFileMap::FileName(m_config->jobId));
    ZULOG_NORMAL("Reading xml dump from file [%s]", path.c_str());
    std::string xml;
    // An unreadable or malformed mapping file counts as unsuccessful, so the dumps are kept.
    if (FXFile::ReadAll(path, xml)) {
        ZULOG_ERROR("Failed to open mapping xml file [%s]. Not doing dump clean up", path.c_str());
        return false;
    }
    NodeCollectFileMap map;
    if (CZuError err = NodeCollectFileMap::FromXml(xml, map)) {
        ZULOG_ERROR("Mapping xml file [%s] cannot be read, not doing dump clean up: %s", path.c_str(),
                    err.AsString().c_str());
        return false;
    }
    // Any task whose status is not the string "5" stops the check with false; an empty task list
    // gives true.
    for (const auto& [task, status] : map.AllTasks())
        if (status != "5") {
            ZULOG_NORMAL("Found Unsuccessful task [taskId:%s].", task.c_str());
            return false;
        }
    return true;
}

CZuError MongoDbPostOpCleanup::getNodeStartAcknowledgeMessage(const DistributedKax::CNode&, CNMessageBase& message) {
    message.SetTag(DistributedKax::FrameworkMessage::NodeInit);
    message.Set("doCleanupDumps", FXString::Format("%d", m_doCleanupDumps ? 1 : 0));
    return {};
}

CZuError MongoDbPostOpCleanup::getTask(DistributedKax::CNode&, const DistributedKax::CTaskRequest&,
                                       DistributedKax::CTaskInfo& info) {
    // Every request gets NoMoreItems with the info cleared, so no node is ever given a task.
    info.Clear();
    return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NoMoreItems, "no more task found");
}

CZuError MongoDbPostOpCleanup::OnComplete() {
    // Skipped when jobResultsDir was never set. A failed delete is only logged, and completion
    // still succeeds.
    if (!m_config->jobResultsDir.empty())
        if (CZuDirectory::DeleteByPattern(m_config->jobResultsDir, "NodeCollectFileMapping_*"))
            ZULOG_ERROR("Failed to cleanup the dump files [%s*] under [%s]", "NodeCollectFileMapping_",
                        m_config->jobResultsDir.c_str());
    return {};
}

} // namespace MongoDbKax
