#pragma once
// One restore task: the items one destination client restores, and how
// their paths are placed there. Travels to the node as XML text.
#include <string>
#include <vector>

#include "host/FVBase.h"
#include "host/Indexing.h"
#include "host/ZuError.h"

namespace MongoDbKax {

struct MongoDbRestoreTask_t {
    bool logPhase = false;
    bool useMapFile = false;
    std::string mapFilePath;
    std::string stagingPath;
    std::vector<CIndexBrowseItem> items; // path, type, archive file, source, directory flag, size

    std::string ToXml() const;
    // Error 13 for text that is not a restore task.
    static CZuError FromXml(const std::string& xml, MongoDbRestoreTask_t& out);
};

class MongoDbRestoreTaskPayload : public FVBase {
public:
    explicit MongoDbRestoreTaskPayload(MongoDbRestoreTask_t t) : task(std::move(t)) {}
    MongoDbRestoreTask_t task;
};

} // namespace MongoDbKax
