// Arguments of a backup copy phase and the directories its coordinator uses.
#include "backupcopy/MongoDbBackupCopyClientConfig.h"

#include <cctype>
#include <cstdlib>

#include "host/CollectFiles.h"
#include "host/Files.h"
#include "host/LogWriter.h"
#include "host/Platform.h"

namespace MongoDbKax {

namespace {
CZuError ReadNumber(const CProgramArguments& args, const char* name, int64_t& value) {
    std::string text;
    if (CZuError err = args.GetValue(name, text)) return err.Push(FXLOC, "argument -%s is missing", name);
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0')
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "argument -%s is not a number [%s]", name,
                                       text.c_str());
    return {};
}
} // namespace

CZuError MongoDbBackupCopyClientConfig::parseArguments(const CProgramArguments& args) {
    if (CZuError err = CFSClientConfig::parseArguments(args)) return err.Push(FXLOC);
    std::string results;
    if (CZuError err = TWPI_CommClient::GetJobResultsDirectory(clientName, results)) return err.Push(FXLOC);
    appResultsDir = FXPath::Join(FXPath::Join(results, FXString::Format("%d", int(marlexId))),
                                 FXString::Format("%d", int(applicationId)));
    // The job's results cache: it outlives the job's processes, so a
    // restarted job finds its collect files and piece status again.
    jobResultsDir = FXPath::Join(appResultsDir, FXString::Format("BackupCopy_%lld", (long long)jobId));
    ZULOG(2, "Setting up backup job results directory [%s]", jobResultsDir.c_str());

    int64_t number = 0;
    if (CZuError err = ReadNumber(args, "t", number)) return err.Push(FXLOC);
    tValue = int32_t(number);
    if (CZuError err = args.GetValue("d", dValue)) return err.Push(FXLOC, "argument -d is missing");
    if (CZuError err = ReadNumber(args, "snapRef", snapReferenceTime)) return err.Push(FXLOC);
    if (CZuError err = ReadNumber(args, "snapJID", snapJobId)) return err.Push(FXLOC);
    if (snapJobId <= 0)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "argument -snapJID must name a job [%lld]",
                                       (long long)snapJobId);
    // "-numstreams": the streams configured for the copy; default 1.
    if (args.IsFlagPresent("numstreams")) {
        if (CZuError err = ReadNumber(args, "numstreams", number)) return err.Push(FXLOC);
        streamsConfigured = number < 1 ? 1 : int(number);
    }
    // The platform's extent settings (see CExtentSettings): whether large
    // files are listed in extents, their size and the largest file kept whole.
    CExtentSettings extents;
    if (CZuError err = CExtentSettings::Read(extents)) {
        ZULOG_ERROR("Failed to read extent parameters from registry. %s", err.AsString().c_str());
    } else {
        extentsEnabled = extents.enabled;
        extentSize = extents.extentSize;
        largestSinglePiece = extents.largestSinglePiece;
    }
    ZULOG(2, "Extents [%s] of [%llu] bytes for files above [%llu] bytes", extentsEnabled ? "enabled" : "disabled",
          (unsigned long long)extentSize, (unsigned long long)largestSinglePiece);

    return {};
}

} // namespace MongoDbKax
