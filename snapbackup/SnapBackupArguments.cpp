/*
 * Reads the snapshot backup's program arguments and builds the job results path from the client
 * configuration. Read validates -t before setting any field, so the only error it returns leaves
 * the object unchanged.
 */
#include "snapbackup/SnapBackupArguments.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "host/Files.h"
#include "host/Platform.h"

namespace MongoDbKax {

CZuError SnapBackupArguments::Read(const CProgramArguments& args, const DistributedKax::CClientConfig& config) {
    std::string level;
    // A true result from GetValue is treated as the argument being missing.
    if (args.GetValue("t", level))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "missing program argument -t");
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(level.c_str(), &end, 10);
    // "" and "12abc" (*end is 'a') are refused, and errno catches values beyond long. Where long
    // is 64-bit, "3000000000" passes strtol but fails the INT32_MAX check.
    if (level.empty() || errno || *end || value < INT32_MIN || value > INT32_MAX)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "invalid program argument -t [%s]",
                                       level.c_str());
    backupLevel = int32_t(value);
    ferrantName = args.GetValueOrEmpty("d");
    rValue = args.GetValueOrEmpty("r");
    snap = args.IsFlagPresent("snap");
    const std::string results = TWPI_CommClient::getJobResultsDirectory(config.clientName);
    // Without a results directory, jobResultsDirectory keeps whatever value it had.
    if (!results.empty())
        jobResultsDirectory =
            FXPath::Join(FXPath::Join(results, std::to_string(config.marlexId)), std::to_string(config.applicationId));
    return {};
}

} // namespace MongoDbKax
