// CMongoDbLogBackup: nodes, tasks per collect file, restart values, the
// collect-file node map and the post-operation request.
#include "logbackup/CMongoDbLogBackup.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

#include "entry/GranularRecovery.h"
#include "host/ArchiveManager.h"
#include "host/Entities.h"
#include "host/Files.h"
#include "host/Indexing.h"
#include "host/JobClient.h"
#include "host/JobManager.h"
#include "host/LogWriter.h"
#include "host/MultiNodeBackupOps.h"
#include "host/Platform.h"
#include "logbackup/CMongoDbLogBackupController.h"
#include "snapbackup/MongoDbDatabaseView.h"

namespace MongoDbKax {
namespace {

constexpr uint32_t kLogBackupFailedEvent = 0x070000F7;
// Startup pair in which a node's controller reports how many collect files it made;
// ControllerStarted parses it.
constexpr const char* kCollectFileCount = "CollectFileCount";

// Accepts an optional leading '-' followed only by digits, at most 19 characters with the sign:
// "007" gives 7, while "", "-", "+5" and " 5" are rejected. value is written only on success.
bool ParseDecimal(const std::string& text, int64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    const size_t first = text[0] == '-' ? 1 : 0;
    if (first == text.size() || text.find_first_not_of("0123456789", first) != std::string::npos) return false;
    value = std::stoll(text);
    return true;
}

CZuError ReadRequired(const CProgramArguments& args, const char* name, std::string& value) {
    // Push on a success is a no-op, so the "Missing argument" message is attached only when
    // GetValue failed.
    CZuError err = args.GetValue(name, value);
    return err.Push(FXLOC, "Missing argument -%s", name);
}

} // namespace

// ---- node map --------------------------------------------------------------

std::string NodeCollectFileMap::FileName(int64_t jobId) {
    // E.g. job 42 gives "NodeCollectFileMapping_42"; initialize deletes this name from
    // jobResultsDir and OnComplete writes it there.
    return FXString::Format("%s%lld", "NodeCollectFileMapping_", (long long)jobId);
}

void NodeCollectFileMap::AddNode(uint64_t clientId, const std::vector<std::pair<std::string, std::string>>& pairs) {
    // Each call adds a new NodeEntity without looking for one with the same clientId; each pair is
    // a task id and its status string.
    CNMessageBase& entity = m_tree.AddChild("NodeEntity");
    entity.SetInt("clientId", int64_t(clientId));
    CNMessageBase& list = entity.AddChild("NameValues");
    for (const auto& [name, value] : pairs) list.Add(name, value);
}

bool NodeCollectFileMap::SetTaskStatus(uint64_t clientId, int64_t taskId, const std::string& status) {
    // The whole tree is rebuilt from copies, with the NameValues list of every entity of clientId
    // replaced, and then swapped in. found tells whether any task id matched: e.g. task 7 of
    // client 3 turns the pair 7|1 into 7|<status>.
    CNMessageBase rebuilt("NodeCollectFileMap");
    bool found = false;
    for (const CNMessageBase& entity : m_tree.GetAllChildren()) {
        CNMessageBase copy = entity;
        if (uint64_t(entity.GetInt("clientId", -1)) == clientId) {
            if (CNMessageBase* list = copy.GetChild("NameValues")) {
                CNMessageBase updated("NameValues");
                for (const auto& [name, value] : list->GetPairs()) {
                    // Task ids are compared as decimal text, the form in which createTasksForNode
                    // stored them.
                    const bool match = name == std::to_string(taskId);
                    found = found || match;
                    updated.Add(name, match ? status : value);
                }
                *list = updated;
            }
        }
        rebuilt.AddChild(copy);
    }
    m_tree = rebuilt;
    return found;
}

std::string NodeCollectFileMap::ToXml() const { return m_tree.ToXml(); }

CZuError NodeCollectFileMap::FromXml(const std::string& xml, NodeCollectFileMap& map) {
    CNMessageBase tree;
    if (CZuError err = CNMessageBase::FromXml(xml, tree)) return err.Push(FXLOC);
    // map is assigned only after every check passes, so on any error it keeps its earlier
    // contents.
    if (tree.GetTag() != "NodeCollectFileMap")
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "Not a collect file node map: [%s]",
                                       tree.GetTag().c_str());
    for (const CNMessageBase* entity : tree.GetChildren("NodeEntity"))
        if (!entity->GetChild("NameValues"))
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "A node of the map has no task list");
    map.m_tree = tree;
    return {};
}

// Flattens the pairs of all nodes in node order; a node without a list adds nothing.
std::vector<std::pair<std::string, std::string>> NodeCollectFileMap::AllTasks() const {
    std::vector<std::pair<std::string, std::string>> all;
    for (const CNMessageBase* entity : m_tree.GetChildren("NodeEntity"))
        if (const CNMessageBase* list = entity->GetChild("NameValues"))
            for (const auto& pair : list->GetPairs()) all.push_back(pair);
    return all;
}

// ---- configuration ----------------------------------------------------------

CZuError CMongoDbLogBackupConfig::parseArguments(const CProgramArguments& args) {
    // The base arguments are parsed first; their failure stops before any of the phase's own
    // arguments is read.
    if (CZuError err = CClientConfig::parseArguments(args)) return err.Push(FXLOC);
    std::string text;
    int64_t value = 0;
    if (CZuError err = ReadRequired(args, "numstreams", text)) return err.Push(FXLOC);
    // Zero streams is accepted here; only negative or non-decimal values are rejected.
    if (!ParseDecimal(text, value) || value < 0)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Invalid -numstreams [%s]", text.c_str());
    numberOfStreams = int(value);
    ZULOG(2, "m_iNumberOfStreams[%d]", numberOfStreams);
    if (CZuError err = ReadRequired(args, "lfj", text)) return err.Push(FXLOC);
    // Automatic base, as the job manager may pass the id in hex.
    char* end = nullptr;
    // Base 0 accepts "42", "0x2A" or "052" alike; end must reach the terminator, so trailing
    // characters such as "42abc" are rejected.
    const unsigned long long job = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || !end || *end != '\0')
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Invalid -lfj [%s]", text.c_str());
    lastFullJobId = job;
    ZULOG(2, "m_ullLastFullJob[%llu]", (unsigned long long)lastFullJobId);
    if (CZuError err = ReadRequired(args, "t", text)) return err.Push(FXLOC);
    // The level is only checked to be decimal; no range is enforced here.
    if (!ParseDecimal(text, value))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Invalid -t [%s]", text.c_str());
    backupLevel = int(value);
    ZULOG(2, "Found backup level: [%s]", text.c_str());
    if (CZuError err = ReadRequired(args, "d", media)) return err.Push(FXLOC);
    ZULOG(2, "Found Media [%s]", media.c_str());
    return {};
}

// ---- coordinator -------------------------------------------------------------

CMongoDbLogBackup::CMongoDbLogBackup() : m_config(std::make_shared<CMongoDbLogBackupConfig>()) {
    setStartAllNodes(true);
}

CMongoDbLogBackup::~CMongoDbLogBackup() = default;

DistributedKax::CClientConfig* CMongoDbLogBackup::getClientConfigObject() {
    // The config is recreated if it was cleared, so the framework is always given a non-null
    // object.
    if (!m_config) m_config = std::make_shared<CMongoDbLogBackupConfig>();
    return m_config.get();
}

void CMongoDbLogBackup::MarkFailed() { setPhaseStatus(DistributedKax::PhaseStatus::Failed); }

CZuError CMongoDbLogBackup::initialize(DistributedKax::CClientConfig* config, CProgramArgumentsPtr args,
                                       std::shared_ptr<TWJobClient> jobClient,
                                       std::shared_ptr<TWJobControlClient> jobControlClient) {
    m_jobClient = std::move(jobClient);
    m_jobControlClient = std::move(jobControlClient);
    // A framework config of another type is rejected with WrongType, and one of the right type is
    // copied into m_config, so m_config stays the only config the phase reads.
    if (config && config != m_config.get()) {
        auto* given = dynamic_cast<CMongoDbLogBackupConfig*>(config);
        if (!given)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::WrongType, "the client configuration is not the phase's");
        *m_config = *given;
    }
    std::string results;
    if (CZuError err = TWPI_CommClient::GetJobResultsDirectory(TWPI_Focus::getFocusClientName(), results))
        return err.Push(FXLOC);
    // E.g. results dir R, marlexId 5 and applicationId 12 give R/5/12; OnComplete writes the node
    // map there.
    m_config->jobResultsDir = FXPath::Join(FXPath::Join(results, std::to_string(m_config->marlexId)),
                                           std::to_string(m_config->applicationId));
    CZuDirectory::Create(m_config->jobResultsDir);
    // A rerun starts with no old map.
    CZuDirectory::DeleteByPattern(m_config->jobResultsDir, NodeCollectFileMap::FileName(m_config->jobId));
    // A null argument list fails the same way as a failed util initialisation.
    if (!args || m_util.Initialize(args) != 0) {
        ZULOG_ERROR("Failed to initialize MongoDB util object");
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Failed to initialize MongoDB util object");
    }
    return {};
}

CZuError CMongoDbLogBackup::loadNodeConfiguration() {
    // The nodes that took part in the last full backup (-lfj) are the nodes of this log backup.
    const unsigned long long lfj = (unsigned long long)m_config->lastFullJobId;
    std::string value;
    if (CZuError err = App::MiscOptions::getMiscOption(int64_t(lfj), JM_MULTINDOE_PARTICIPATEDNODES, value))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Couldn't get misc option JM_MULTINDOE_PARTICIPATEDNODES for job[%llu]", lfj);
    if (value.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "JM_MULTINDOE_PARTICIPATEDNODES is empty for job[%llu]", lfj);
    // E.g. "101,102" gives two parts, each a client id.
    const std::vector<std::string> parts = FXString::SplitArguments(value, ",", 0);
    if (parts.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Node list is empty for job[%llu]", lfj);
    for (const std::string& part : parts) {
        int64_t id = 0;
        // A part that is not a positive decimal id, a failed addNode, an unknown client or a node
        // not found by name is only logged and skipped; the method still succeeds, so one bad
        // entry does not stop the others.
        CZuError err = ParseDecimal(part, id) && id > 0
                           ? addNode(uint64_t(id))
                           : FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "not a client id");
        TWClient client;
        if (!err) err = TWClient::ById(uint64_t(id), client);
        DistributedKax::CNode* node = err ? nullptr : GetNodeByClientName(client.name);
        if (err || !node) {
            ZULOG_ERROR("Failed to add node id[%s]. %s", part.c_str(), err.AsString().c_str());
            continue;
        }
        // hasTasks starts false here and is set by createTasksForNode; OnIdle stops only nodes
        // that have it set.
        node->userData = std::make_shared<MongoNodeInfo>();
        ZULOG_NORMAL("Added node id %s", part.c_str());
    }
    return {};
}

CZuError CMongoDbLogBackup::getStreamReservationInfoForNode(DistributedKax::CNode& node) {
    node.setStreamLimit(1, 2);
    node.setMaxStreamsNeeded(1, 2);
    node.setNodeWorkersLimit(2);
    return {};
}

CZuError CMongoDbLogBackup::getCommandArgumentsForNode(const DistributedKax::CNode& node, std::string& args) {
    // The controller also needs the last full job and the level; they are
    // repeated here so a node never depends on which base arguments the
    // framework passes on.
    args = FXString::Format(" -log -numstreams %d -lfj %llu -t %d ", node.getStreamsNeeded(1),
                            (unsigned long long)m_config->lastFullJobId, m_config->backupLevel);
    return {};
}

CZuError CMongoDbLogBackup::ControllerStarted(DistributedKax::CNode& node,
                                              const DistributedKax::CControllerStartupMessage* startup) {
    // Without a startup message the node gets no tasks and no failure is recorded.
    if (!startup) {
        ZULOG_ERROR("NULL ControllerStartup message");
        return {};
    }
    std::string text;
    int64_t count = 0;
    // A missing, non-decimal or negative count sets m_nodeFailed, which makes OnComplete fail the
    // phase, and stops the node.
    if (!DistributedKax::FindValue(startup->pairs, kCollectFileCount, text) || !ParseDecimal(text, count) ||
        count < 0) {
        ZULOG_ERROR("Did not receive MongoDB oplog dumps collect file from node [%s]", node.clientName.c_str());
        EvEvent::InfoEvent(
            FXString::Format("Node [%s] could not prepare its oplog dumps for backup", node.clientName.c_str()));
        m_nodeFailed = true;
        if (CZuError err = StopNode(node)) ZULOG_ERROR("%s", err.AsString().c_str());
        return {};
    }
    // A node with no collect files is stopped without counting as a failure.
    if (count == 0) {
        ZULOG_NORMAL("Skipped node [%s] from logs backup", node.clientName.c_str());
        if (CZuError err = StopNode(node)) ZULOG_ERROR("%s", err.AsString().c_str());
        return {};
    }
    std::map<int, std::string> replicaSets;
    // Each replica set pair reads "<n>|<name>" for collect file n in 1..count, e.g. "2|rs1"; a
    // malformed pair is skipped, so its file gets no replica set and a key by number, and a later
    // pair for the same n replaces an earlier one.
    for (const auto& [name, value] : startup->pairs) {
        if (name != kCollectFileReplicaSet) continue;
        const size_t bar = value.find('|');
        int64_t n = 0;
        if (bar == std::string::npos || !ParseDecimal(value.substr(0, bar), n) || n <= 0 || n > count ||
            bar + 1 == value.size()) {
            ZULOG_ERROR("Node [%s] sent a malformed collect file replica set [%s]", node.clientName.c_str(),
                        value.c_str());
            continue;
        }
        replicaSets[int(n)] = value.substr(bar + 1);
    }
    // The lock is taken before nextTaskId is logged; createTasksForNode takes the same recursive
    // lock again on this thread.
    std::lock_guard<std::recursive_mutex> lock(GetTaskListLock());
    ZULOG_NORMAL("Node %s created %d collect files starting from id %lu", node.clientName.c_str(), int(count),
                 (unsigned long)m_config->nextTaskId);
    if (CZuError err = createTasksForNode(node, int(count), replicaSets)) ZULOG_ERROR("%s", err.AsString().c_str());
    return {};
}

std::string CMongoDbLogBackup::RestartKey(uint64_t clientId, const std::string& replicaSet, int collectFileNumber) {
    // E.g. client 7, file 3 gives "7#3"; client 7 with replica set "rs-1" gives "7:rs%2D1".
    // Escaping everything but letters, digits, '_' and '.' keeps blanks, '|' and '@' out of a key,
    // so keys survive the restart string format, and every key holds ':' or '#', which
    // ReadRestartString requires.
    if (replicaSet.empty()) return FXString::Format("%llu#%d", (unsigned long long)clientId, collectFileNumber);
    std::string key = FXString::Format("%llu:", (unsigned long long)clientId);
    for (const unsigned char c : replicaSet) {
        if (std::isalnum(c) || c == '_' || c == '.')
            key.push_back(char(c));
        else
            key += FXString::Format("%%%02X", unsigned(c));
    }
    return key;
}

CZuError CMongoDbLogBackup::createTasksForNode(DistributedKax::CNode& node, int count,
                                               const std::map<int, std::string>& replicaSets) {
    std::lock_guard<std::recursive_mutex> lock(GetTaskListLock());
    // The restart string is read once, under the lock, before the first key is looked up.
    ReadRestartString();
    std::vector<std::pair<std::string, std::string>> pairs;
    // Each node's task ids are contiguous: nextTaskId 10 and count 3 give tasks 10, 11 and 12 and
    // leave nextTaskId at 13.
    const uint64_t first = m_config->nextTaskId;
    for (int i = 0; i < count; ++i) {
        const auto named = replicaSets.find(i + 1);
        const std::string replicaSet = named == replicaSets.end() ? std::string() : named->second;
        const std::string key = RestartKey(node.clientId, replicaSet, i + 1);
        // A rerun knows what an earlier attempt stored by node and replica
        // set: task ids follow the order nodes happen to start in.
        const auto restart = m_restartValues.find(key);
        // -2 means no restart value, -1 a collect file already stored (the task is created
        // Completed), and a value of 0 or more an item count that is passed on as restartValue;
        // any other value becomes -1 in the payload.
        const int64_t value = restart == m_restartValues.end() ? -2 : restart->second;
        DistributedKax::CTask task;
        task.id = int64_t(first) + i;
        task.status = value == -1 ? DistributedKax::TaskStatus::Completed : DistributedKax::TaskStatus::New;
        task.kind = 1;
        task.weight = 50;
        task.ownerNodeName = node.clientName;
        task.payload = std::make_shared<CollectFileInfo>(i + 1, value >= 0 ? value : -1, replicaSet, key);
        GetTaskList().push_back(std::move(task));
        // The map records "5" for a task that is complete from the restart string and "1"
        // otherwise; OnTaskChange later writes "5" for tasks that complete.
        pairs.emplace_back(std::to_string(int64_t(first) + i), value == -1 ? "5" : "1");
        if (value == -1)
            ZULOG_NORMAL("Task %lld [%s] is complete from restart string", (long long)(int64_t(first) + i),
                         key.c_str());
        ZULOG(2, "Added task [%s] for collect file [%d] for node [%s]", key.c_str(), i + 1, node.clientName.c_str());
    }
    m_nodeMap.AddNode(node.clientId, pairs);
    auto info = std::dynamic_pointer_cast<MongoNodeInfo>(node.userData);
    // A node without MongoNodeInfo gets one here, so OnIdle can see hasTasks.
    if (!info) node.userData = info = std::make_shared<MongoNodeInfo>();
    info->hasTasks = true;
    // Records the first task id and the count of collect files per client.
    m_config->collectInfoByClient[node.clientId] = {int(first), count};
    m_config->nextTaskId = first + uint64_t(count);
    return {};
}

void CMongoDbLogBackup::ReadRestartString() {
    // m_restartRead is set before reading, so an empty or unreadable string is not fetched again.
    if (m_restartRead || !m_jobClient) return;
    m_restartRead = true;
    const std::string restart = m_jobClient->getRestartString();
    if (restart.empty()) return;
    ZULOG_NORMAL("Restart String: %s", restart.c_str());
    // Every "-o " introduces a piece; blanks carry no meaning.
    std::string text;
    // Each "-o " becomes '@' and every other blank is dropped: " -o 7:rs1|-1 -o 7#2|350" becomes
    // "@7:rs1|-1@7#2|350", which splits into two pieces.
    for (size_t i = 0; i < restart.size();) {
        if (restart.compare(i, 3, "-o ") == 0) {
            text.push_back('@');
            i += 3;
        } else {
            if (restart[i] != ' ') text.push_back(restart[i]);
            ++i;
        }
    }
    for (const std::string& piece : FXString::SplitArguments(text, "@", 0)) {
        const size_t bar = piece.find('|');
        // A piece with no '|' or more than one is skipped.
        if (bar == std::string::npos || piece.find('|', bar + 1) != std::string::npos) continue;
        const std::string key = piece.substr(0, bar);
        int64_t value = 0;
        // A bare number is a task id of an attempt that numbered tasks by
        // start order: it cannot be told which node's it was, so that work
        // is stored again.
        if (key.find_first_of(":#") == std::string::npos || !ParseDecimal(piece.substr(bar + 1), value)) {
            ZULOG_NORMAL("Ignoring restart value [%s]", piece.c_str());
            continue;
        }
        // A later piece with the same key replaces an earlier one.
        m_restartValues[key] = value;
    }
}

void CMongoDbLogBackup::RecordRestartValue(const std::string& key, int64_t value) {
    m_restartValues[key] = value;
    std::string text;
    // The whole map is rewritten on each call, in key order and in the form ReadRestartString
    // parses: {"7#2": 350, "7:rs1": -1} gives " -o 7#2|350 -o 7:rs1|-1". A failure to store it is
    // only logged.
    for (const auto& [k, v] : m_restartValues) text += FXString::Format(" -o %s|%lld", k.c_str(), (long long)v);
    if (m_jobClient)
        if (CZuError err = m_jobClient->setRestartString(text))
            ZULOG_ERROR("Failed to record the restart string: %s", err.AsString().c_str());
}

CZuError CMongoDbLogBackup::getTask(DistributedKax::CNode& node, const DistributedKax::CTaskRequest& request,
                                    DistributedKax::CTaskInfo& info) {
    std::lock_guard<std::recursive_mutex> lock(GetTaskListLock());
    int failures = 0;
    // A quit request counts as a failure, so after the loop the node is answered NoMoreItems.
    if (m_jobControlClient && m_jobControlClient->isQuitRequested()) {
        ZULOG_ERROR("Quit Flag set, Job suspended ");
        ++failures;
        MarkFailed();
    }
    // An empty list means no node produced tasks, which fails the phase.
    if (GetTaskList().empty()) {
        ZULOG_ERROR("Task List empty, Backup failed due to some error therefore returning no more tasks");
        MarkFailed();
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NoMoreItems, "no more task found");
    }
    std::vector<DistributedKax::CTask*> candidates;
    for (DistributedKax::CTask& task : GetTaskList()) {
        // Only tasks owned by the requesting node are considered.
        if (task.ownerNodeName != node.clientName) continue;
        switch (task.status) {
        case DistributedKax::TaskStatus::New:
            candidates.push_back(&task);
            break;
        // Any failed or stopped task of this node fails the phase and stops all further hand-outs
        // to it.
        case DistributedKax::TaskStatus::Failed:
        case DistributedKax::TaskStatus::Stopped:
            ++failures;
            MarkFailed();
            break;
        case DistributedKax::TaskStatus::Handed:
            // While a task handed to this node is running, the node gets cleared info and success,
            // so it gets nothing new; a Handed task not handed to this node is offered again.
            if (task.WasHandedTo(node.clientName)) {
                info.Clear();
                return {};
            }
            candidates.push_back(&task);
            break;
        default:
            break;
        }
    }
    if (failures) {
        ZULOG_ERROR("Sending ERROR_NO_MORE_ITEMS as some of the tasks have failed");
        info.Clear();
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NoMoreItems, "no more task found");
    }
    ZULOG(2, "got %d tasks to be executed", int(candidates.size()));
    DistributedKax::CTask* chosen = nullptr;
    // taskKind 0 takes any kind; the first match in list order is this node's lowest task id.
    for (DistributedKax::CTask* task : candidates)
        if (request.taskKind == 0 || task->kind == request.taskKind) {
            chosen = task;
            break;
        }
    if (!chosen) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NoMoreItems, "no more tasks found");
    ZULOG(2, "got task %d reserved for node %s", int(chosen->id), node.clientName.c_str());
    auto collect = std::dynamic_pointer_cast<CollectFileInfo>(chosen->payload);
    if (!collect) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::WrongType, "Failed to get CollectFileInfo");
    info.taskId = chosen->id;
    // The payload carries the collect file number and restartValue, where -1 means start from the
    // beginning.
    info.payload = MultiNodeBackupOps::FormatTaskPayload(collect->collectFileNumber, collect->restartValue);
    return {};
}

CZuError CMongoDbLogBackup::OnTaskComplete(DistributedKax::CTask& task,
                                           const DistributedKax::CTaskCompleteMessage& done) {
    std::lock_guard<std::recursive_mutex> lock(GetTaskListLock());
    auto info = std::dynamic_pointer_cast<CollectFileInfo>(task.payload);
    // Each kMissingDump pair names one listed dump absent from staging; m_gapFound later makes
    // OnComplete end the phase as PartialSuccess.
    for (const auto& [name, dump] : done.pairs) {
        if (name != kMissingDump) continue;
        m_gapFound = true;
        const std::string replicaSet = info ? info->replicaSetName : std::string();
        const std::string why = FXString::Format(
            "Oplog dump [%s] of replica set [%s] on node [%s] is listed but missing from the staging location: "
            "it is not stored, and the oplog backup of the replica set has a gap there",
            dump.c_str(), replicaSet.c_str(), task.ownerNodeName.c_str());
        ZULOG_ERROR("%s", why.c_str());
        EvEvent::InfoEvent(why);
    }
    // The restart string records what a rerun of this job may skip: -1 for a
    // stored collect file, else the items stored before the task failed.
    if (!info) {
        ZULOG_ERROR("Task %lld has no collect file", (long long)task.id);
    } else if (done.status == DistributedKax::TaskStatus::Completed) {
        RecordRestartValue(info->restartKey, -1);
    } else {
        std::string offset;
        int64_t value = 0;
        // Only a positive RestartOffset is recorded: e.g. 350 stores "-o <key>|350", and the
        // rerun's task gets restartValue 350. Otherwise the key keeps any value it had.
        if (DistributedKax::FindValue(done.pairs, "RestartOffset", offset) && ParseDecimal(offset, value) && value > 0)
            RecordRestartValue(info->restartKey, value);
        ZULOG_ERROR("Task %lld failed: %s", (long long)task.id, done.text.c_str());
        EvEvent::InfoEvent(
            FXString::Format("Oplog backup task %lld failed: %s", (long long)task.id, done.text.c_str()));
    }
    return {};
}

CZuError CMongoDbLogBackup::OnTaskChange(DistributedKax::CTask& task, int& action) {
    // None is set before the lock, so the caller always gets a defined action.
    action = DistributedKax::Action::None;
    std::lock_guard<std::recursive_mutex> lock(GetTaskListLock());
    if (task.status == DistributedKax::TaskStatus::Completed) {
        ZULOG(2, "Changing status of task [%d] in map", int(task.id));
        const DistributedKax::CNode* owner = GetNodeByClientName(task.ownerNodeName);
        // If the owner is not found, client id 0 is used, so only an entity with client id 0 can
        // match.
        m_nodeMap.SetTaskStatus(owner ? owner->clientId : 0, task.id, "5");
    }
    return {};
}

CZuError CMongoDbLogBackup::OnIdle() {
    // Nothing is stopped while any task is New, Handed or Stopped; only when all are Completed or
    // Failed.
    for (const DistributedKax::CTask& task : GetTaskList())
        if (task.status != DistributedKax::TaskStatus::Completed && task.status != DistributedKax::TaskStatus::Failed)
            return {};
    for (DistributedKax::CNode& node : GetNodeList()) {
        auto info = std::dynamic_pointer_cast<MongoNodeInfo>(node.userData);
        // Only running nodes that received tasks are stopped; nodes skipped in ControllerStarted
        // were already stopped there.
        if (node.state != DistributedKax::NodeState::Stopped && node.state != DistributedKax::NodeState::Ended &&
            info && info->hasTasks)
            if (CZuError err = StopNode(node)) ZULOG_ERROR("%s", err.AsString().c_str());
    }
    return {};
}

CZuError CMongoDbLogBackup::StopNode(DistributedKax::CNode& node) {
    ZULOG_NORMAL("Stopping node [%s]", node.clientName.c_str());
    if (CZuError err = sendMessageToNode(node.clientName, CNMessageBase(DistributedKax::FrameworkMessage::NodeStop))) {
        ZULOG_ERROR("Failed to send NodeStop to node [%s]: [%s]", node.clientName.c_str(), err.AsString().c_str());
        return err.Push(FXLOC);
    }
    // The node is marked Stopped only after NodeStop was sent.
    node.state = DistributedKax::NodeState::Stopped;
    return {};
}

CZuError CMongoDbLogBackup::OnComplete() {
    // Failures from nodes, tasks and a late quit are all gathered before the single check below.
    if (m_nodeFailed) {
        ZULOG_ERROR("Detected failures from nodes. Marking job as failed");
        MarkFailed();
    }
    for (const DistributedKax::CNode& node : GetNodeList())
        if (node.failed) MarkFailed();
    // A quit that comes after the last request for work still ends the job
    // before its cleanup: the operator asked for it, and what was stored
    // waits for the next log backup.
    if (m_jobControlClient && m_jobControlClient->isQuitRequested()) {
        ZULOG_ERROR("Quit Flag set, Job suspended ");
        MarkFailed();
    }
    // A task that failed after the last request for work was answered would
    // otherwise let the phase complete, and the cleanup then treat dumps
    // that never reached media as stored.
    for (const DistributedKax::CTask& task : GetTaskList())
        if (task.status == DistributedKax::TaskStatus::Failed || task.status == DistributedKax::TaskStatus::Stopped) {
            ZULOG_ERROR("Task %d did not complete. Marking job as failed", int(task.id));
            MarkFailed();
        }
    // A failed phase sets the pending cause and event and returns success, skipping the index
    // update, the map file and the post-operation request.
    if (getPhaseStatus() == DistributedKax::PhaseStatus::Failed) {
        if (m_jobClient)
            if (CZuError err =
                    m_jobClient->setPendingCauseAndEvent(kLogBackupFailedEvent, 9, 0, false, 300, false, 0, 0, 0, 0))
                ZULOG_ERROR("%s", err.AsString().c_str());
        setPhaseStatus(DistributedKax::PhaseStatus::Failed);
        return {};
    }
    // Both paths end with updateRestartInfo(-1) and backupDone(1) on the index; the granular path
    // also attaches the database view.
    if (IsGranularRecoveryEnabled()) {
        if (CZuError err = UpdateCollectionInfoInIndex()) {
            MarkFailed();
            ZULOG_ERROR("Failed to update collection info in index, Error: [%s]", err.AsString().c_str());
            return err.Push(FXLOC);
        }
    } else {
        ZULOG_NORMAL("Skipping update of collection info in index");
        // The stored dumps still make a complete index: mark it so, or a
        // restore could not tell this job from one that died half-way.
        if (CZuError err = MarkIndexDone()) {
            MarkFailed();
            return err.Push(FXLOC);
        }
    }
    // The map is written only on the success path; initialize deletes any earlier map of this job.
    const std::string mapPath = FXPath::Join(m_config->jobResultsDir, NodeCollectFileMap::FileName(m_config->jobId));
    ZULOG_NORMAL("Dumping Collect File Node Map xml to [%s]", mapPath.c_str());
    if (CZuError err = FXFile::WriteAll(mapPath, m_nodeMap.ToXml(), 0600)) {
        ZULOG_ERROR("Failed to open [%s]", mapPath.c_str());
        MarkFailed();
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Failed to Dump Collect File Node Map to file");
    }
    // The post-operation phase is requested without arguments first, and a failure of that update
    // is only logged; the arguments for phase 2 are then appended and sent, and that failure fails
    // the phase.
    if (m_jobClient && m_jobControlClient) {
        TWBackupOperations operations(m_jobClient, m_jobControlClient);
        ZULOG_NORMAL("Updating JM with post ops request");
        operations.requestPostOpPhase();
        if (operations.updateInfo()) ZULOG_ERROR("Failed to update JM to run Post Ops");
        operations.concatPhaseParams(
            2, FXString::Format("-bypass -mongodb -lfjob %llu", (unsigned long long)m_config->lastFullJobId));
        if (CZuError err = operations.updateInfo()) {
            MarkFailed();
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure,
                                           "Failed to update JobManager with post ops phase arguments");
        }
    }
    // What was stored is complete and is cleaned up; the gap is the operator's
    // to close with a full backup.
    if (m_gapFound) {
        ZULOG_ERROR("Listed oplog dumps were missing. Marking job as completed with errors");
        setPhaseStatus(DistributedKax::PhaseStatus::PartialSuccess);
    }
    return {};
}

CZuError CMongoDbLogBackup::MarkIndexDone() {
    CIndexingConnection connection;
    // A non-zero return from Open, updateRestartInfo or backupDone is a failure, reported as
    // RemoteFailure.
    if (connection.Open(m_config->marlexId, m_config->applicationId, m_config->applicationType, m_config->backupLevel,
                        m_config->attemptToken, m_config->media, m_config->clientName))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Failed to initialize IndexingConnection");
    if (connection.updateRestartInfo(-1))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Updating restart info in index failed");
    if (connection.backupDone(1))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Index BackupDone operation failed");
    return {};
}

CZuError CMongoDbLogBackup::UpdateCollectionInfoInIndex() {
    // Discovery runs first, so the database view reflects the current databases and collections.
    if (m_util.Discover(false) != 0)
        return FXErrorUtil::ErrorWin32(
            FXLOC, ZuCode::RemoteFailure,
            "Failed to run discovery during log backup to update db/collection metadata in index");
    std::vector<ArchiveFileInfo> files;
    if (ArMgrClientAPI::getArchFileListForJob(m_config->marlexId, m_config->jobId, files))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Archive file retrieval failed");
    // With no archive files no view is attached, but the index is still marked done.
    if (files.empty()) {
        // Every node was skipped (no dumps, or not part of the last full
        // backup): nothing was stored to attach a view to, and nothing failed.
        ZULOG_NORMAL("Nothing was stored by this job; no db/collection view to update");
        CZuError err = MarkIndexDone();
        return err.Push(FXLOC);
    }
    CIndexingConnection connection;
    if (connection.Open(m_config->marlexId, m_config->applicationId, m_config->applicationType, m_config->backupLevel,
                        m_config->attemptToken, m_config->media, m_config->clientName))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Failed to initialize IndexingConnection");
    // The view is attached to the job's first archive file.
    if (CZuError err = MongoDbDatabaseView(m_util).UpdateDBView(connection, files.front().archiveFileId))
        return err.Push(FXLOC, "Failed to update db view");
    if (connection.updateRestartInfo(-1))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Updating restart info in index failed");
    if (connection.backupDone(1))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Index BackupDone operation failed");
    ZULOG_NORMAL("Idx Backup done");
    return {};
}

} // namespace MongoDbKax
