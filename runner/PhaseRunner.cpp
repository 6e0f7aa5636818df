/*
 * Runs one phase of a job: gets a coordinator for the phase from the module, prepares it, then
 * spawns one child process per node and relays framed messages between each process and the
 * coordinator until every process has ended. Run calls PrepareCoordinator, DriveNodes and the
 * coordinator's OnComplete in that order, then kills whatever still runs and turns the
 * coordinator's status and the collected failures into the result. DriveNodes is a poll loop that
 * also starts nodes the coordinator adds, sends stops, handles interrupts and calls OnIdle when
 * nothing is readable. Processes live in m_processes by client name, messages for a node without a
 * process wait in m_queued, and the first entry of m_failures becomes the phase's reason.
 */
#include "runner/PhaseRunner.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <set>

#include "host/Files.h"
#include "host/JobClient.h"
#include "host/LogWriter.h"
#include "host/Platform.h"
#include "platform/ChildProcess.h"
#include "platform/JobStore.h"
#include "runner/ErrorText.h"
#include "runner/Protocol.h"

using namespace DistributedKax;

namespace {

// How long a node may take to exit once its socket has closed.
constexpr int kReapTimeoutMs = 5000;
// Quiet time between two OnIdle calls.
constexpr int kIdleIntervalMs = 200;

// Counts interrupts rather than flagging one, so DriveNodes can tell a new interrupt from one it
// has already handled.
volatile sig_atomic_t g_interrupts = 0;

std::shared_ptr<TWJobClient> MakeJobClient(const std::string& phase) {
    // Backup and restore phases get their own job-client class; any other phase gets the base one.
    if (phase == "backup") return std::make_shared<TWBackupJobClient>();
    if (phase == "restore") return std::make_shared<TWRestoreJobClient>();
    return std::make_shared<TWJobClient>();
}

bool IsPlainProgramName(const std::string& name) {
    // Only a bare file name passes, so StartNode resolves a node command only inside the program
    // directory.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

} // namespace

struct PhaseRunner::NodeProcess {
    CNode* node = nullptr;
    pid_t pid = -1;
    FrameChannel channel;
    // Set on ControllerStartup; a node that ends without it counts as failing to start.
    bool startupSeen = false;
    // Set on ControllerDone; a process that ends after it is not a failure.
    bool doneSeen = false;
    // Keeps each node to one NodeStop across DeliverToNode, SendStops and HandleInterrupt.
    bool stopSent = false;
    // Set once the process is reaped; ended processes are neither polled nor sent to.
    bool ended = false;
    std::string killReason;    // set when the runner killed it
    std::set<int64_t> running; // tasks handed to it and not reported yet
};

PhaseRunner::PhaseRunner(const ModuleLoader& module, PhaseSpec phaseSpec)
    : m_module(module), m_spec(std::move(phaseSpec)) {}

PhaseRunner::~PhaseRunner() = default;

// Only bumps the counter; the interrupt is acted on in DriveNodes or, during preparation, in Run.
void PhaseRunner::RequestInterrupt() { g_interrupts = g_interrupts + 1; }

void PhaseRunner::Progress(const std::string& line) {
    ZULOG_NORMAL("%s", line.c_str());
    if (m_spec.progress) m_spec.progress(line);
}

void PhaseRunner::Event(const char* kind, const std::string& text) {
    JobEventRecord event;
    event.jobId = m_spec.jobId;
    event.kind = kind;
    event.text = text;
    // A failed write of the event is logged only and does not fail the phase.
    if (CZuError err = JobStore::AddEvent(event))
        ZULOG_ERROR("Cannot record an event on job %lld: %s", (long long)m_spec.jobId, err.AsString().c_str());
}

void PhaseRunner::Fail(const std::string& reason) {
    ZULOG_ERROR("Phase [%s] fails: %s", m_spec.phase.c_str(), reason.c_str());
    // Failures accumulate; Run fails the phase on any and reports the first one.
    m_failures.push_back(reason);
}

PhaseRunner::NodeProcess* PhaseRunner::FindProcess(const CNode& node) {
    auto it = m_processes.find(node.clientName);
    return it == m_processes.end() ? nullptr : it->second.get();
}

PhaseResult PhaseRunner::Run() {
    PhaseResult result;
    EvEvent::setJobId(m_spec.jobId);
    // "kaxrun" fills argv[0] so the spec's arguments parse as a command line; the same object goes
    // to the coordinator and its client config.
    std::vector<std::string> argv{"kaxrun"};
    argv.insert(argv.end(), m_spec.args.begin(), m_spec.args.end());
    m_args = std::make_shared<CProgramArguments>(argv);
    Progress("phase " + m_spec.phase + ": starting");

    try {
        m_coordinator = m_module.CreateCoordinator(m_spec.phase, m_args);
        if (!m_coordinator) {
            // Without a coordinator, preparation, the nodes and OnComplete are all skipped.
            Fail("the module does not serve phase [" + m_spec.phase + "]");
        } else {
            m_coordinator->AttachHost(this);
            if (CZuError err = PrepareCoordinator()) {
                ZULOG_ERROR("Phase preparation failed: %s", err.AsString().c_str());
                // An interrupt during preparation breaks its waits: the
                // operator's interrupt is the cause to report, not the wait.
                if (g_interrupts > 0) HandleInterrupt();
                // The operator reads why in the job's events, as for a failed task.
                Event(JobEventKind::Error, "Phase " + m_spec.phase + " could not start: " + ErrorText(err));
                // When the phase was interrupted, HandleInterrupt above already recorded its
                // failure first, so the interrupt stays the reported reason.
                Fail(ErrorText(err));
            } else {
                DriveNodes();
            }
            // OnComplete runs whether or not preparation worked.
            Progress("phase " + m_spec.phase + ": completing");
            if (CZuError err = m_coordinator->OnComplete()) {
                ZULOG_ERROR("OnComplete failed: %s", err.AsString().c_str());
                Fail("completion failed: " + ErrorText(err));
            }
            // Copied now because the coordinator is released before the outcome is decided.
            result.phaseStatus = m_coordinator->getPhaseStatus();
            result.statusDetail = m_coordinator->getStatusDetail();
            for (const auto& node : m_coordinator->GetNodeList()) result.nodeClientIds.push_back(node.clientId);
        }
    } catch (const std::exception& e) {
        // An exception skips the rest of the phase, but leftover nodes are still ended below.
        Fail(std::string("the coordinator threw an exception: ") + e.what());
    }
    // Nothing may outlive the phase: a node still running now is killed.
    for (auto& [name, proc] : m_processes)
        if (!proc->ended) {
            // The socket is closed before Reap waits for the node.
            proc->channel.Close();
            bool killed = false;
            ChildProcess::Reap(proc->pid, kReapTimeoutMs, killed);
            proc->ended = true;
        }
    m_coordinator.reset();

    // Any recorded failure fails the phase; without one, the coordinator's Failed status does too,
    // and its detail code becomes the reason.
    if (!m_failures.empty() || result.phaseStatus == PhaseStatus::Failed) {
        result.outcome = JobOutcome::Failed;
        result.reason = !m_failures.empty() ? m_failures.front()
                                            : "the coordinator marked the phase failed (status 2, detail " +
                                                  std::to_string(result.statusDetail) + ")";
    } else if (result.phaseStatus == PhaseStatus::PartialSuccess) {
        result.outcome = JobOutcome::CompletedWithErrors;
        result.reason =
            "the coordinator reported partial success (status 3, detail " + std::to_string(result.statusDetail) + ")";
    } else {
        result.outcome = JobOutcome::Completed;
    }
    Progress("phase " + m_spec.phase + ": " + result.outcome + (result.reason.empty() ? "" : ": " + result.reason));
    return result;
}

CZuError PhaseRunner::PrepareCoordinator() {
    const std::string host = TWPI_PlatformBase::GetCorvaneHostName();
    std::shared_ptr<TWJobClient> jobClient = MakeJobClient(m_spec.phase);
    auto jobControlClient = std::make_shared<TWJobControlClient>();
    // A failed client setup ends preparation before the coordinator sees any of it.
    if (CZuError err = jobClient->init(host, m_spec.jobId, 4)) return err.Push(FXLOC);
    if (CZuError err = jobControlClient->init(m_spec.jobId, host)) return err.Push(FXLOC);

    CClientConfig* config = m_coordinator->getClientConfigObject();
    // Without a config object the arguments are not parsed here and initialize gets a null config.
    if (config)
        if (CZuError err = config->parseArguments(*m_args))
            return err.Push(FXLOC, "the phase's arguments are not valid");
    Progress("phase " + m_spec.phase + ": initializing");
    if (CZuError err = m_coordinator->initialize(config, m_args, jobClient, jobControlClient))
        return err.Push(FXLOC, "initialization failed");
    if (CZuError err = m_coordinator->loadNodeConfiguration())
        return err.Push(FXLOC, "loading the node configuration failed");
    return {};
}

// --- node processes ------------------------------------------------------------

void PhaseRunner::StartNewNodes() {
    // By index: a callback made while a node starts may add nodes.
    auto& nodes = m_coordinator->GetNodeList();
    // A node is started once: one that has a process, has failed or is past Added is left alone.
    for (size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i].state == NodeState::Added && !nodes[i].failed && !FindProcess(nodes[i])) StartNode(nodes[i]);
}

void PhaseRunner::StartNode(CNode& node) {
    Progress("node " + node.clientName + ": starting");
    // Each step failing before the spawn reports a start failure, and no process is made.
    if (CZuError err = m_coordinator->getStreamReservationInfoForNode(node))
        return NodeFailed(node, true, "no stream reservation: " + ErrorText(err), nullptr);
    std::string command = m_coordinator->getNodeCommandName(node);
    std::string extra;
    if (CZuError err = m_coordinator->getCommandArgumentsForNode(node, extra))
        return NodeFailed(node, true, "no node arguments: " + ErrorText(err), nullptr);
    CNMessageBase nodeInit(FrameworkMessage::NodeInit);
    if (CZuError err = m_coordinator->getNodeStartAcknowledgeMessage(node, nodeInit))
        return NodeFailed(node, true, "no node-init message: " + ErrorText(err), nullptr);
    // The tag is set again after the coordinator filled the message, so the node always receives
    // NodeInit.
    nodeInit.SetTag(FrameworkMessage::NodeInit);

    // By default a node runs this same program; a command name from the coordinator runs that
    // program from the program directory instead.
    std::string program = ChildProcess::SelfPath();
    if (!command.empty()) {
        if (!IsPlainProgramName(command))
            return NodeFailed(node, true, "invalid node command name [" + command + "]", nullptr);
        program = FXPath::Join(ChildProcess::ProgramDirectory(), command);
    }
    int fds[2];
    // One end stays here as the node's channel; the other goes to the child, its number passed as
    // --fd.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return NodeFailed(node, true, "socketpair failed", nullptr);
    std::vector<std::string> argv{
        program, "node", "--phase", m_spec.phase, "--module", m_spec.modulePath, "--fd", std::to_string(fds[1]), "--"};
    argv.insert(argv.end(), m_spec.args.begin(), m_spec.args.end());
    argv.insert(argv.end(), {"-cn", node.clientName});
    for (auto& a : FXString::SplitArguments(extra, " ", 1)) argv.push_back(a);

    pid_t pid = -1;
    CZuError err = ChildProcess::Spawn(program, argv, fds[1], pid);
    // The parent's copy of the child's end is closed whether or not the spawn worked, so fds[0]
    // can reach EOF once the child ends; on failure fds[0] is closed too.
    close(fds[1]);
    if (err) {
        close(fds[0]);
        return NodeFailed(node, true, ErrorText(err), nullptr);
    }
    auto proc = std::make_unique<NodeProcess>();
    proc->node = &node;
    proc->pid = pid;
    proc->channel.Reset(fds[0]);
    NodeProcess& started = *proc;
    // Registered before anything is sent, so from here on DeliverToNode sends straight to the
    // process instead of queuing.
    m_processes[node.clientName] = std::move(proc);
    node.state = NodeState::Running;
    ZULOG_NORMAL("Node [%s] runs as pid %d: %s", node.clientName.c_str(), int(pid),
                 CProgramArguments(argv).AsString().c_str());
    // NodeInit goes first, then the messages DeliverToNode queued before the process existed, in
    // their order.
    Send(started, nodeInit);
    auto queued = m_queued.find(node.clientName);
    if (queued != m_queued.end()) {
        for (const auto& message : queued->second) Send(started, message);
        m_queued.erase(queued);
    }
}

void PhaseRunner::Send(NodeProcess& proc, const CNMessageBase& message) {
    // Messages to an ended or closed node are dropped without an error.
    if (proc.ended || !proc.channel.IsOpen()) return;
    bool timedOut = false;
    if (CZuError err = proc.channel.Send(message, NodeFrame::kSendTimeoutMs, timedOut)) {
        ZULOG_ERROR("Cannot send [%s] to node [%s]: %s", message.GetTag().c_str(), proc.node->clientName.c_str(),
                    err.AsString().c_str());
        // Only a timed-out send kills the node; other send errors are logged. The killed process's
        // socket then reaches EOF, and OnNodeEnded reports killReason instead of the exit status.
        if (timedOut && proc.killReason.empty()) {
            proc.killReason = "it stopped taking messages and was killed";
            kill(proc.pid, SIGKILL);
        }
    }
}

CZuError PhaseRunner::DeliverToNode(CNode& node, const CNMessageBase& message) {
    // A node that has ended or failed is refused with an error rather than queued.
    if (node.state == NodeState::Ended || node.failed)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "node [%s] has ended", node.clientName.c_str());
    NodeProcess* proc = FindProcess(node);
    if (!proc) {
        // No process yet: the message waits in m_queued until StartNode sends it after NodeInit.
        m_queued[node.clientName].push_back(message);
        return {};
    }
    // Recording the stop keeps SendStops and HandleInterrupt from sending another.
    if (message.GetTag() == FrameworkMessage::NodeStop) proc->stopSent = true;
    Send(*proc, message);
    return {};
}

void PhaseRunner::SendStops() {
    for (auto& [name, proc] : m_processes)
        if (!proc->ended && !proc->stopSent && proc->node->state == NodeState::Stopped) {
            proc->stopSent = true;
            Send(*proc, CNMessageBase(FrameworkMessage::NodeStop));
        }
}

void PhaseRunner::HandleInterrupt() {
    // The first interrupt stops gently: the phase fails, the job's quit flag is set and every live
    // node is sent NodeStop.
    if (!m_interrupted) {
        m_interrupted = true;
        Fail("interrupted by the operator");
        Event(JobEventKind::Error, "Interrupted by the operator; stopping the nodes");
        if (CZuError err = JobStore::SetQuit(m_spec.jobId, true))
            ZULOG_ERROR("Cannot set the quit flag: %s", err.AsString().c_str());
        for (auto& [name, proc] : m_processes)
            if (!proc->ended) {
                proc->stopSent = true;
                Send(*proc, CNMessageBase(FrameworkMessage::NodeStop));
            }
        Progress("interrupted: stopping the nodes (interrupt again to kill them)");
        return;
    }
    // Any later interrupt kills every live node not already being killed.
    for (auto& [name, proc] : m_processes)
        if (!proc->ended && proc->killReason.empty()) {
            proc->killReason = "killed on the operator's second interrupt";
            kill(proc->pid, SIGKILL);
        }
}

void PhaseRunner::DriveNodes() {
    bool idleCalled = false;
    int interruptsSeen = 0;
    for (;;) {
        // Several interrupts arriving between two passes are handled by one call.
        if (g_interrupts > interruptsSeen) {
            interruptsSeen = g_interrupts;
            HandleInterrupt();
        }
        // Run on every pass, so nodes the coordinator adds or stops from its callbacks are picked
        // up on the next pass.
        StartNewNodes();
        SendStops();
        std::vector<pollfd> fds;
        std::vector<NodeProcess*> polled;
        for (auto& [name, proc] : m_processes)
            if (!proc->ended) {
                fds.push_back({proc->channel.GetFd(), POLLIN, 0});
                polled.push_back(proc.get());
            }
        // The loop ends only when no process is left to poll, which is also the case when every
        // node failed to start.
        if (fds.empty()) break;

        // After activity poll returns at once; a quiet zero-wait poll calls OnIdle and the next
        // poll waits kIdleIntervalMs; if that is quiet too the flag flips back and the next
        // zero-wait poll calls OnIdle again, so OnIdle runs about once per 200 ms of quiet.
        int ready = poll(fds.data(), fds.size(), idleCalled ? kIdleIntervalMs : 0);
        if (ready < 0) {
            // An interrupted poll goes back to the top, where a new interrupt is picked up at
            // once.
            if (errno == EINTR) continue;
            Fail("waiting for the nodes failed: " + std::string(strerror(errno)));
            break;
        }
        if (ready == 0) {
            if (!idleCalled) {
                if (CZuError err = m_coordinator->OnIdle()) ZULOG_ERROR("OnIdle failed: %s", err.AsString().c_str());
            }
            idleCalled = !idleCalled;
            continue;
        }
        idleCalled = false;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            NodeProcess& proc = *polled[i];
            // Everything available is read, then every complete frame is handled before the node's
            // end is checked.
            CZuError err = proc.channel.ReadAvailable();
            for (bool got = !err; got;) {
                CNMessageBase frame;
                if ((err = proc.channel.PopMessage(frame, got))) break;
                if (got) HandleFrame(proc, frame);
            }
            // A read or framing error kills the node unless it is already being killed; either way
            // it is ended below.
            if (err && proc.killReason.empty()) {
                proc.killReason = "its messages could not be read (" + ErrorText(err) + ") and it was killed";
                kill(proc.pid, SIGKILL);
            }
            if (err || proc.channel.AtEof()) OnNodeEnded(proc);
        }
    }
}

void PhaseRunner::HandleFrame(NodeProcess& proc, const CNMessageBase& frame) {
    CNode& node = *proc.node;
    const std::string& tag = frame.GetTag();
    if (tag == NodeFrame::ControllerStartup) {
        proc.startupSeen = true;
        Progress("node " + node.clientName + ": controller started");
        CControllerStartupMessage startup = NodeFrame::ReadStartup(frame);
        // A failing ControllerStarted becomes a job event but does not fail the phase.
        if (CZuError err = m_coordinator->ControllerStarted(node, &startup))
            Event(JobEventKind::Error,
                  "ControllerStarted failed for node [" + node.clientName + "]: " + ErrorText(err));
    } else if (tag == NodeFrame::TaskRequest) {
        HandleTaskRequest(proc, frame);
    } else if (tag == NodeFrame::TaskComplete) {
        HandleTaskComplete(proc, NodeFrame::ReadComplete(frame));
    } else if (tag == NodeFrame::ControllerDone) {
        HandleControllerDone(proc, frame);
    } else {
        // Unknown tags are logged and otherwise ignored.
        ZULOG_ERROR("Unexpected message [%s] from node [%s]", tag.c_str(), node.clientName.c_str());
    }
}

void PhaseRunner::HandleTaskRequest(NodeProcess& proc, const CNMessageBase& frame) {
    CNode& node = *proc.node;
    // Every reply below carries this request id.
    int64_t requestId = frame.GetInt("requestId");
    CTaskRequest request = NodeFrame::ReadRequest(frame);
    // A node the coordinator stopped (nothing for it to do) is not asked
    // into the task list again: its workers just end.
    if (node.state == NodeState::Stopped) {
        Send(proc, NodeFrame::NoMore(requestId, "the node was stopped"));
        return;
    }
    CTaskInfo info;
    CZuError err = m_coordinator->getTask(node, request, info);
    if (err) {
        // NoMoreItems is the normal end of the tasks and is no event; any other error is. Either
        // way the worker gets NoMore with the error's message.
        if (err.GetErrorCode() != ZuCode::NoMoreItems)
            Event(JobEventKind::Error, "No task for node [" + node.clientName + "] worker " +
                                           std::to_string(request.workerNumber) + ": " + ErrorText(err));
        Send(proc, NodeFrame::NoMore(requestId, err.GetMessage()));
        return;
    }
    // An empty task info is still sent but changes no task and adds nothing to running.
    if (!info.IsEmpty()) {
        // The task list is shared with the coordinator, so it is changed only under its lock.
        std::lock_guard<std::recursive_mutex> lock(m_coordinator->GetTaskListLock());
        if (CTask* task = m_coordinator->GetTaskById(info.taskId)) {
            task->status = TaskStatus::Running;
            task->handedTo.push_back(node.clientName);
            if (CZuError accepted = m_coordinator->OnTaskAccepted(*task))
                ZULOG_ERROR("OnTaskAccepted failed: %s", accepted.AsString().c_str());
        } else {
            ZULOG_ERROR("getTask handed out task %lld, which is not in the task list", (long long)info.taskId);
        }
        // The id is recorded whether or not the task was found, so a node that ends later reports
        // it as lost.
        proc.running.insert(info.taskId);
        Progress("task " + std::to_string(info.taskId) + ": handed to node " + node.clientName + " worker " +
                 std::to_string(request.workerNumber));
    }
    Send(proc, NodeFrame::Task(requestId, info));
}

void PhaseRunner::HandleTaskComplete(NodeProcess& proc, const CTaskCompleteMessage& done) {
    CNode& node = *proc.node;
    // Removed first, so NodeFailed will not report this task again as lost.
    proc.running.erase(done.taskId);
    {
        std::lock_guard<std::recursive_mutex> lock(m_coordinator->GetTaskListLock());
        CTask* task = m_coordinator->GetTaskById(done.taskId);
        // A report for an unknown task becomes a job event only: no callbacks and no progress
        // line.
        if (!task) {
            Event(JobEventKind::Error, "Node [" + node.clientName + "] reported task " + std::to_string(done.taskId) +
                                           ", which is not in the task list");
            return;
        }
        // The status is stored before OnTaskComplete and OnTaskChange see the task; the action
        // OnTaskChange answers is only logged.
        task->status = done.status;
        if (CZuError err = m_coordinator->OnTaskComplete(*task, done))
            ZULOG_ERROR("OnTaskComplete failed: %s", err.AsString().c_str());
        int action = Action::None;
        if (CZuError err = m_coordinator->OnTaskChange(*task, action))
            ZULOG_ERROR("OnTaskChange failed: %s", err.AsString().c_str());
        ZULOG(2, "Task %lld on node [%s]: status %d, action %d", (long long)done.taskId, node.clientName.c_str(),
              done.status, action);
    }
    std::string id = std::to_string(done.taskId);
    if (done.status == TaskStatus::Failed) {
        Event(JobEventKind::Error, "Task " + id + " failed on node [" + node.clientName + "]: " + done.text);
        Progress("task " + id + ": failed on node " + node.clientName + ": " + done.text);
    } else {
        Progress("task " + id + ": completed on node " + node.clientName);
    }
}

void PhaseRunner::HandleControllerDone(NodeProcess& proc, const CNMessageBase& frame) {
    CNode& node = *proc.node;
    CControllerDoneMessage done = NodeFrame::ReadDone(frame);
    proc.doneSeen = true;
    // A done message without a startup means the controller never started: NodeFailed reports a
    // start failure and passes the message on to ControllerDone.
    if (!proc.startupSeen) return NodeFailed(node, true, "its controller did not start: " + done.text, &done);
    if (CZuError err = m_coordinator->ControllerDone(node, &done))
        Event(JobEventKind::Error, "ControllerDone failed for node [" + node.clientName + "]: " + ErrorText(err));
    // A done status of 3 marks the node and the phase failed, after ControllerDone has already
    // seen the message.
    if (done.status == 3) {
        node.failed = true;
        node.failureReason = done.text;
        std::string reason = "node [" + node.clientName + "] completed with a failure: " + done.text;
        Event(JobEventKind::Error, reason);
        Fail(reason);
    }
    Progress("node " + node.clientName + ": done" + (done.status == 3 ? " (failed)" : ""));
}

void PhaseRunner::OnNodeEnded(NodeProcess& proc) {
    // Marked ended first so no later send or poll reaches the process.
    proc.ended = true;
    proc.channel.Close();
    bool killed = false;
    int status = ChildProcess::Reap(proc.pid, kReapTimeoutMs, killed);
    std::string how = proc.killReason.empty() ? ChildProcess::DescribeStatus(status) : proc.killReason;
    CNode& node = *proc.node;
    ZULOG_NORMAL("Node [%s] (pid %d) %s", node.clientName.c_str(), int(proc.pid), how.c_str());
    // A node that sent ControllerDone ends normally, whatever its exit status.
    if (proc.doneSeen) {
        node.state = NodeState::Ended;
        return;
    }
    // Otherwise it ended without completing, or failed to start if no startup was seen.
    NodeFailed(node, !proc.startupSeen, how, nullptr);
}

void PhaseRunner::NodeFailed(CNode& node, bool startFailed, const std::string& reason,
                             const CControllerDoneMessage* done) {
    // Marked Ended so DeliverToNode refuses it and StartNewNodes never starts it again.
    node.failed = true;
    node.startFailed = startFailed;
    node.failureReason = reason;
    node.state = NodeState::Ended;
    std::string text =
        "node [" + node.clientName + "] " + (startFailed ? "failed to start: " : "ended without completing: ") + reason;
    Event(JobEventKind::Error, text);
    Fail(text);
    Progress("node " + node.clientName + ": " + (startFailed ? "failed to start: " : "ended without completing: ") +
             reason);

    // A node that failed before the spawn has no process and so no tasks to report.
    if (NodeProcess* proc = FindProcess(node)) {
        std::set<int64_t> running;
        // Swapping the set out leaves proc->running empty, so HandleTaskComplete's erase never
        // touches the set being iterated; each lost task reaches the coordinator as Failed.
        running.swap(proc->running);
        for (int64_t taskId : running) {
            CTaskCompleteMessage lost;
            lost.taskId = taskId;
            lost.status = TaskStatus::Failed;
            lost.text = "the node ended while running it";
            HandleTaskComplete(*proc, lost);
        }
    }
    int action = Action::None;
    // The coordinator hears of the node change after its tasks were failed; the action it answers
    // is only logged.
    if (CZuError err = m_coordinator->OnNodeChange(node, action))
        ZULOG_ERROR("OnNodeChange failed: %s", err.AsString().c_str());
    ZULOG_NORMAL("OnNodeChange for node [%s] answered action %d", node.clientName.c_str(), action);
    // ControllerDone always follows, with the done message when there was one and null otherwise.
    if (CZuError err = m_coordinator->ControllerDone(node, done))
        ZULOG_ERROR("ControllerDone failed: %s", err.AsString().c_str());
}
