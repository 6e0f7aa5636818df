/*
 * Reads the two inputs of the restore choice: an agent setting that turns granular restore on or
 * off, and the restore options stored in one job. The factories use the setting first and ask
 * about the job only when the setting allows granular restore.
 */
#include "entry/GranularRecovery.h"

#include "host/JobManager.h"
#include "host/JobOptions.h"
#include "host/LogWriter.h"
#include "host/PlatformInfo.h"

namespace MongoDbKax {

bool IsGranularRecoveryEnabled() {
    bool enabled = true;
    bool value = true;
    // `enabled` starts as true and takes the value read only when getBoolean returns true.
    if (TWPlatformInfo::getBoolean(TWSettingSections::Agent, "bMongoDbEnableGranularRecovery", value)) enabled = value;
    ZULOG_NORMAL("Granular recovery is [%s]", enabled ? "enabled" : "disabled");
    return enabled;
}

CZuError IsGranularRecoveryJob(int64_t jobId, bool& granular) {
    // Reset first, so every early error return leaves `granular` false.
    granular = false;

    std::string xml;
    if (CZuError err = TWJobTask::GetJobOptionsXml(jobId, xml); err.IsError()) {
        ZULOG_ERROR("Failed to get the xml options: %s", err.AsString().c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Failed to get the xml options");
    }

    JobManager::JobOptions options;
    if (CZuError err = options.UnserializeFromXml(xml); err.IsError()) {
        ZULOG_ERROR("Failed to unserialize restore job options: %s", err.AsString().c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Failed to unserialize restore job options [%s]",
                                       xml.c_str());
    }

    // Each level of the options chain is checked before the dereference that follows it.
    if (!options.restoreOptions || !options.restoreOptions->distributedAppsRestoreOptions ||
        !options.restoreOptions->distributedAppsRestoreOptions->mongoDBRestoreOptions)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Failed to get mongodb restore options from task xml");

    const auto& mongo = *options.restoreOptions->distributedAppsRestoreOptions->mongoDBRestoreOptions;
    // An absent granularRecovery field leaves `granular` false; any value other than zero makes it
    // true.
    if (mongo.granularRecovery) granular = *mongo.granularRecovery != 0;
    return {};
}

} // namespace MongoDbKax
