#pragma once
// The console's discovery of a deployment: given the master node the user
// configured (port, tool directory, owning client, credentials), discover
// what is behind it and return it as one browse item. Known discovery
// failures reach the console through the generic response; only a malformed
// request fails the call.
#include <memory>
#include <mutex>
#include <string>

#include "host/DistributedKax.h"

namespace MongoDbKax {

class MongoDbUtil;

class CClientBrowse : public DistributedKax::IClientBrowse {
public:
    explicit CClientBrowse(int value) : m_value(value) {}
    int GetValue() const { return m_value; }

    CZuError MachineBrowse(const std::string& path, int clusterType, const CNMessageBase* request,
                           CNMessageBase* response, CNMessageBase* genericResponse) override;
    // Nothing to create for a MongoDB deployment.
    CZuError CreateFolder(const std::string& path, int clusterType, const CNMessageBase* request,
                          CNMessageBase* genericResponse) override;

    // The utility of the last browse (null before the first).
    std::shared_ptr<MongoDbUtil> GetLastUtil();

private:
    int m_value;
    std::mutex m_mutex;
    std::shared_ptr<MongoDbUtil> m_util;
};

} // namespace MongoDbKax
