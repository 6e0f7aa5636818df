// Remote commands on one machine: the utility process is started as a local
// child acting as the target client, and inherits one end of a socket pair
// (named to it by "-_rc <descriptor>"). It attaches by sending a first frame;
// after that the two sides exchange framed messages.
#include "host/Network.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "host/ClientLookups.h"
#include "host/Entities.h"
#include "host/Files.h"
#include "host/LogWriter.h"
#include "platform/ChildProcess.h"
#include "platform/FrameChannel.h"

namespace {

// Tag the child's first frame must carry: AttachBackToCaller sends it, and Attach_RemoteCommand
// treats any other first message as a failed attach.
constexpr const char* kAttachTag = "RemoteCommandAttach";
// The launcher appends this flag followed by the child end's descriptor number; AttachBackToCaller
// scans its argv for it.
constexpr const char* kChannelArgument = "-_rc";

// Negative seconds pass through as -1 rather than being scaled, e.g. 5 gives 5000 and -3 gives -1.
int ToMs(int seconds) { return seconds < 0 ? -1 : seconds * 1000; }

// The name is joined onto the program directory, so rejecting empty, ".", ".." and any slash keeps
// the path inside it; "../x" and "bin/x" both fail.
bool IsPlainProgramName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The client with that network host name, else with that client name.
CZuError ResolveClient(const std::string& host, TWClient& client) {
    // The host-name lookup's own error is dropped; only a failed client-name lookup is reported,
    // with both names tried in its message.
    if (ClientLookup::ByHostName(host, client).IsSuccess()) return {};
    CZuError err = TWClient::ByName(host, client);
    return err.Push(FXLOC, "no client has the host name or client name [%s]", host.c_str());
}

} // namespace

// Per-connection state: channel holds the launcher's end of the socket pair or the child's
// inherited descriptor, child is above zero only on the launcher side until reaped, and lastError
// backs GetLastErrorText.
struct CTwNetwork::Impl {
    FrameChannel channel;
    pid_t child = -1; // launcher side: the utility process
    std::string program;
    std::string lastError;

    // Every failing path goes through here, so lastError and the log always match the error
    // returned.
    CZuError Fail(CZuError err) {
        lastError = err.AsString();
        ZULOG_ERROR("Remote command [%s]: %s", program.c_str(), lastError.c_str());
        return err;
    }
};

CTwNetwork::CTwNetwork() : m_impl(std::make_unique<Impl>()) {}

// The launcher side reaps its child through Disconnect, which also closes the channel; the child
// side only closes.
CTwNetwork::~CTwNetwork() {
    if (m_impl->child > 0)
        Disconnect();
    else
        m_impl->channel.Close();
}

CZuError CTwNetwork::Attach_RemoteCommand(const std::string& host, const CTwRemoteCommandRequest& request,
                                          bool& timedOut, int attachSeconds) {
    timedOut = false;
    Impl& d = *m_impl;
    d.lastError.clear();
    d.program = request.programName;
    // program was already overwritten above, so this refusal is logged under the newly requested
    // name.
    if (d.child > 0 || d.channel.IsOpen())
        return d.Fail(FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "already attached to a command"));
    if (!IsPlainProgramName(request.programName))
        return d.Fail(FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "invalid program name [%s]",
                                              request.programName.c_str()));
    TWClient client;
    if (CZuError err = ResolveClient(host, client)) return d.Fail(err.Push(FXLOC));

    int fds[2];
    // Both ends are close-on-exec; the child end is named to Spawn separately as the descriptor it
    // should hand over.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return d.Fail(FXErrorUtil::ErrorErrNo(FXLOC, errno, "socketpair failed"));

    std::string path = FXPath::Join(ChildProcess::ProgramDirectory(), request.programName);
    std::vector<std::string> argv{path};
    // E.g. argumentLine "a b" with client c and child end 7 gives [path, a, b, -cn, c, -_rc, 7].
    for (auto& a : FXString::SplitArguments(request.argumentLine, " ", 1)) argv.push_back(a);
    argv.insert(argv.end(), {"-cn", client.name, kChannelArgument, std::to_string(fds[1])});

    ZULOG_NORMAL("Launching [%s %s] for client [%s] (fields %d %d %d)", request.programName.c_str(),
                 request.argumentLine.c_str(), client.name.c_str(), request.waitForReply, request.field2,
                 request.field3);
    pid_t pid = -1;
    CZuError err = ChildProcess::Spawn(path, argv, fds[1], pid);
    // The launcher drops its copy of the child end at once, on success or failure, so once the
    // child exits the launcher's reads end instead of waiting on its own open copy.
    close(fds[1]);
    if (err) {
        close(fds[0]);
        return d.Fail(err.Push(FXLOC));
    }
    d.child = pid;
    d.channel.Reset(fds[0]);

    CNMessageBase hello;
    // The attach wait is bounded by attachSeconds; a frame with the wrong tag counts as a failure
    // as well.
    err = d.channel.Receive(hello, ToMs(attachSeconds), timedOut);
    if (!err && hello.GetTag() != kAttachTag)
        err = FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "unexpected first message [%s]",
                                      hello.GetTag().c_str());
    if (err) {
        d.channel.Close();
        bool killed = false;
        // After a timeout the child is reaped without waiting; otherwise it gets 10000 to finish.
        // child is reset so the destructor does not reap it again.
        int status = ChildProcess::Reap(d.child, timedOut ? 0 : 10000, killed);
        d.child = -1;
        if (timedOut)
            return d.Fail(
                err.Push(FXLOC, "[%s] did not attach within %d s", request.programName.c_str(), attachSeconds));
        return d.Fail(err.Push(FXLOC, "[%s] ended before attaching: %s", request.programName.c_str(),
                               ChildProcess::DescribeStatus(status).c_str()));
    }
    return {};
}

// Child side: finds the inherited descriptor and announces itself to the launcher with the attach
// frame.
CZuError CTwNetwork::AttachBackToCaller(int argc, const char* const* argv, bool& timedOut, int timeoutSeconds) {
    timedOut = false;
    Impl& d = *m_impl;
    d.lastError.clear();
    int fd = -1;
    // The bound keeps argv[i + 1] valid; a later -_rc overrides an earlier one, and none leaves fd
    // at -1.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == kChannelArgument) fd = std::atoi(argv[i + 1]);
    struct stat st;
    // fstat confirms the number names an open socket, so a missing, non-numeric or stale value
    // fails here instead of later on an unrelated descriptor.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
        return d.Fail(FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "no launcher to attach to (argument %s)",
                                              kChannelArgument));
    d.channel.Reset(fd);
    CNMessageBase hello(kAttachTag);
    // The frame carries this process's pid for the launcher.
    hello.SetInt("pid", getpid());
    CZuError err = d.channel.Send(hello, ToMs(timeoutSeconds), timedOut);
    if (err) return d.Fail(err.Push(FXLOC, "cannot attach back to the launcher"));
    return {};
}

CZuError CTwNetwork::SendXMLMessage(const CNMessageBase& message, bool& timedOut, int timeoutSeconds) {
    m_impl->lastError.clear();
    CZuError err = m_impl->channel.Send(message, ToMs(timeoutSeconds), timedOut);
    if (err) return m_impl->Fail(err.Push(FXLOC));
    return {};
}

CZuError CTwNetwork::ReceiveXMLMessage(CNMessageBase& message, bool& timedOut, int timeoutSeconds) {
    m_impl->lastError.clear();
    CZuError err = m_impl->channel.Receive(message, ToMs(timeoutSeconds), timedOut);
    if (err) return m_impl->Fail(err.Push(FXLOC));
    return {};
}

CZuError CTwNetwork::Disconnect(int timeoutSeconds) {
    Impl& d = *m_impl;
    // The channel closes before reaping, so the child sees its stream end and can exit.
    d.channel.Close();
    if (d.child <= 0) return {};
    bool killed = false;
    // A negative timeout becomes 0, e.g. 5 gives 5000 and -1 gives 0; the result is always
    // success, with a kill only logged.
    int status = ChildProcess::Reap(d.child, ToMs(timeoutSeconds < 0 ? 0 : timeoutSeconds), killed);
    d.child = -1;
    if (killed)
        ZULOG_ERROR("[%s] was still running %d s after the disconnect and was killed", d.program.c_str(),
                    timeoutSeconds);
    else
        ZULOG(3, "[%s] %s", d.program.c_str(), ChildProcess::DescribeStatus(status).c_str());
    return {};
}

CZuError CTwNetwork::ReplyDisconnect(int timeoutSeconds) {
    Impl& d = *m_impl;
    if (!d.channel.IsOpen()) return {};
    // Child side: ends writing first, then drains until the launcher closes.
    d.channel.ShutdownWrite();
    // Wait for the launcher to close, so it has read the reply.
    CNMessageBase ignored;
    bool timedOut = false;
    // Each Receive waits up to the timeout; the loop stops at the first failure, whether end of
    // stream, timeout or error, and discards what arrives.
    while (d.channel.Receive(ignored, ToMs(timeoutSeconds), timedOut).IsSuccess()) {}
    d.channel.Close();
    return {};
}

std::string CTwNetwork::GetLastErrorText() const { return m_impl->lastError; }
