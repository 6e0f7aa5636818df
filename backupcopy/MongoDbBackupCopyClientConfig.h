#pragma once
// Configuration of a backup copy phase: the framework's job values plus the
// copy's own arguments ("-t", "-d", "-snapRef", "-snapJID") and the
// directories the coordinator keeps its collect files in.
#include <cstdint>
#include <string>

#include "host/TWDC_FileSystem.h"

namespace MongoDbKax {

class MongoDbBackupCopyClientConfig : public TWDC_FileSystem::CFSClientConfig {
public:
    CZuError parseArguments(const CProgramArguments& args) override;

    int32_t tValue = 1;
    std::string dValue;
    int64_t snapReferenceTime = 0;
    int64_t snapJobId = 0;
    std::string appResultsDir; // R/<marlex id>/<application id>
    std::string jobResultsDir; // this job's results cache: collect files, hook and status files
    bool extentsEnabled = true;
    uint64_t extentSize = 4194304;
    uint64_t largestSinglePiece = 536870912;
    uint64_t proxyClientId = 0;
    uint64_t replicaSetCount = 0;
    int streamsConfigured = 1; // "-numstreams" of the job, at least 1
};

} // namespace MongoDbKax
