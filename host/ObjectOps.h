#pragma once
// The object backup interface: one item a multi-node backup worker stores
// (a file, or a folder item with no bytes), with the index metadata a
// module attaches to it. The private part carries the item's fields; a
// module derives from it to add its own metadata.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/ZuError.h"

namespace OBJECTOPSAPI {

// The byte range of the source to store; the whole file by default. An item
// with a range is stored as that extent of its file (the item's size stays
// the whole file's).
struct ExtentParams {
    int64_t offset = 0;
    int64_t length = -1; // -1 = to the end
};

class BackupFilePrivate {
public:
    BackupFilePrivate(std::string sourceFileName, std::string indexPath, int64_t size, ExtentParams extent)
        : sourceFileName(std::move(sourceFileName)), indexPath(std::move(indexPath)), size(size), extent(extent) {}
    virtual ~BackupFilePrivate() = default;
    // Index metadata of the item, each encoded with IndexMetaDataHelper.
    virtual CZuError fillMetaDataList(std::vector<std::string>& list) {
        (void)list;
        return {};
    }

    std::string sourceFileName; // "/" or "" for a folder item
    std::string indexPath;
    int64_t size = 0;
    ExtentParams extent;
    std::string componentGuid;
};

class BackupUnixFilePrivate : public BackupFilePrivate {
public:
    using BackupFilePrivate::BackupFilePrivate;
};

class BackupFile {
public:
    explicit BackupFile(std::unique_ptr<BackupFilePrivate> d) : m_d(std::move(d)) {}
    virtual ~BackupFile() = default;

    const std::string& GetSourceFileName() const { return m_d->sourceFileName; }
    const std::string& GetIndexPath() const { return m_d->indexPath; }
    int64_t GetSize() const { return m_d->size; }
    const ExtentParams& GetExtent() const { return m_d->extent; }
    const std::string& GetComponentGuid() const { return m_d->componentGuid; }
    void SetComponentGuid(const std::string& guid) { m_d->componentGuid = guid; }
    // A folder item: no bytes are stored, only its index entry.
    bool IsFolderItem() const { return m_d->size == 0 && (m_d->sourceFileName.empty() || m_d->sourceFileName == "/"); }
    CZuError GetMetaDataList(std::vector<std::string>& list) const { return m_d->fillMetaDataList(list); }

protected:
    BackupFilePrivate& Private() { return *m_d; }

private:
    std::unique_ptr<BackupFilePrivate> m_d;
};

} // namespace OBJECTOPSAPI
