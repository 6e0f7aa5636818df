/*
 * Converts the runner's node frames to and from the DistributedKax message structs, one Put/Read
 * pair per frame kind. Writers set the tag and fields that the matching reader expects, and
 * name/value lists go through PutPairs and GetPairs. Answers to a task request carry the request's
 * requestId so the node can match them to what it asked.
 */
#include "runner/Protocol.h"

namespace NodeFrame {

using namespace DistributedKax;

// Each pair becomes its own child, so repeated names and their order are preserved on the writing
// side.
void PutPairs(CNMessageBase& message, const NameValueList& pairs) {
    for (const auto& [name, value] : pairs) {
        CNMessageBase& pair = message.AddChild("Pair");
        pair.Set("name", name);
        pair.Set("value", value);
    }
}

NameValueList GetPairs(const CNMessageBase& message) {
    NameValueList pairs;
    for (const CNMessageBase* pair : message.GetChildren("Pair"))
        pairs.emplace_back(pair->GetString("name"), pair->GetString("value"));
    return pairs;
}

CNMessageBase Startup(const CControllerStartupMessage& startup) {
    CNMessageBase frame(ControllerStartup);
    PutPairs(frame, startup.pairs);
    return frame;
}

CControllerStartupMessage ReadStartup(const CNMessageBase& frame) { return {GetPairs(frame)}; }

CNMessageBase Request(int64_t requestId, const CTaskRequest& request) {
    CNMessageBase frame(TaskRequest);
    // The id is not part of CTaskRequest; ReadRequest skips it, so the receiving side reads
    // "requestId" from the frame itself.
    frame.SetInt("requestId", requestId);
    frame.SetInt("stream", request.streamNumber);
    frame.SetInt("worker", request.workerNumber);
    frame.SetInt("kind", request.taskKind);
    return frame;
}

CTaskRequest ReadRequest(const CNMessageBase& frame) {
    CTaskRequest request;
    request.streamNumber = int(frame.GetInt("stream"));
    request.workerNumber = int(frame.GetInt("worker"));
    request.taskKind = int(frame.GetInt("kind"));
    return request;
}

CNMessageBase Task(int64_t requestId, const CTaskInfo& info) {
    // An empty task is sent as WaitForTask with only the requestId, so the node knows to ask again
    // rather than expect fields.
    CNMessageBase frame(info.IsEmpty() ? WaitForTask : TaskInfo);
    frame.SetInt("requestId", requestId);
    if (!info.IsEmpty()) {
        frame.SetInt("taskId", info.taskId);
        frame.Set("payload", info.payload);
        PutPairs(frame, info.pairs);
    }
    return frame;
}

CNMessageBase NoMore(int64_t requestId, const std::string& text) {
    CNMessageBase frame(NoMoreTasks);
    frame.SetInt("requestId", requestId);
    frame.Set("text", text);
    return frame;
}

CTaskInfo ReadTask(const CNMessageBase& frame) {
    CTaskInfo info;
    info.taskId = frame.GetInt("taskId");
    info.payload = frame.GetString("payload");
    info.pairs = GetPairs(frame);
    return info;
}

CNMessageBase Complete(const CTaskCompleteMessage& done) {
    CNMessageBase frame(TaskComplete);
    frame.SetInt("taskId", done.taskId);
    frame.SetInt("status", done.status);
    frame.Set("text", done.text);
    PutPairs(frame, done.pairs);
    return frame;
}

CTaskCompleteMessage ReadComplete(const CNMessageBase& frame) {
    CTaskCompleteMessage done;
    done.taskId = frame.GetInt("taskId");
    // A frame without "status" reads as a failed task, so a truncated completion is never taken as
    // success.
    done.status = int(frame.GetInt("status", TaskStatus::Failed));
    done.text = frame.GetString("text");
    done.pairs = GetPairs(frame);
    return done;
}

CNMessageBase Done(const CControllerDoneMessage& done) {
    CNMessageBase frame(ControllerDone);
    frame.SetInt("status", done.status);
    frame.Set("text", done.text);
    PutPairs(frame, done.pairs);
    return frame;
}

CControllerDoneMessage ReadDone(const CNMessageBase& frame) {
    CControllerDoneMessage done;
    // As with tasks, a missing status falls back to a fixed default rather than 0.
    done.status = int(frame.GetInt("status", 3));
    done.text = frame.GetString("text");
    done.pairs = GetPairs(frame);
    return done;
}

} // namespace NodeFrame
