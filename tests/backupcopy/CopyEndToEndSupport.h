#pragma once
// What the end-to-end backup copy cases read back: the copy job's index as
// path -> what is stored (bytes' checksum and size, or a folder), the same
// view computed from the snapshot job's own files, the bytes the job's
// archive files hold, and whether any snapshot is still mounted.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "host/ArchiveManager.h"
#include "host/MediaStore.h"
#include "host/RestoreFiles.h"
#include "host/SnapshotEngine.h"
#include "tests/snapbackup/EndToEndSupport.h"

namespace MongoDbKax::testing {

inline CommandResult CopyWith(const KaxrunRoot& root, const std::string& options) {
    return root.Kaxrun("copy --app " + std::string(kApp) + " --module " + Q(kBuildDir + "/libmongodbagent.so") + " " +
                       options);
}

// The bytes of a media item, also of one stored in extents (put back
// together the way every restore reads it, which checks each extent).
inline CZuError ReadStoredBytes(const KaxrunRoot& root, const CIndexBrowseItem& item, std::string& bytes) {
    if (item.extents.empty()) return MediaStore::Read(item.media, bytes);
    const std::string file = root.base + "/readback.tmp";
    CZuError err = CRestoreFiles::RestoreItem(item, file);
    if (!err) err = FXFile::ReadAll(file, bytes);
    FXFile::Delete(file);
    return err;
}

// path -> "dir" or "<size> <checksum>" of every entry of a copy job, each
// read back from media (a read checks the stored checksum).
inline std::map<std::string, std::string> CopyIndex(const KaxrunRoot& root, int64_t copyJob) {
    std::map<std::string, std::string> index;
    for (const auto& item : root.Browse(copyJob, "default")) {
        if (item.isDirectory) {
            index[item.path] = "dir";
            continue;
        }
        std::string bytes;
        CZuError err = ReadStoredBytes(root, item, bytes);
        EXPECT_FALSE(err.IsError()) << item.path << ": " << err.AsString();
        EXPECT_EQ(item.archiveFileType, "TAPE") << item.path;
        index[item.path] = std::to_string(bytes.size()) + " " + MediaChecksum(bytes.data(), bytes.size());
    }
    return index;
}

// The index a complete copy of `snapJob` holds: a folder per replica set and
// every file of the snapshot with the bytes its snapshot holds.
inline std::map<std::string, std::string> ExpectedCopyIndex(const KaxrunRoot& root, int64_t snapJob) {
    std::map<std::string, std::string> index;
    for (const auto& item : root.Browse(snapJob, App::kShardViewName)) {
        App::MongoDBShardInfo shard;
        EXPECT_FALSE(shard.Unserialize(item.record).IsError());
        index["/" + shard.replicaSetName] = "dir";
    }
    for (const auto& item : root.Browse(snapJob, "default")) {
        if (item.isDirectory) continue;
        std::string bytes;
        EXPECT_FALSE(FXFile::ReadAll(item.sourcePath, bytes).IsError()) << item.sourcePath;
        index[item.path] = std::to_string(bytes.size()) + " " + MediaChecksum(bytes.data(), bytes.size());
    }
    return index;
}

// Bytes the archive files of `job` hold on media.
inline int64_t MediaBytesOfJob(const KaxrunRoot& root, int64_t job) {
    root.Use();
    std::vector<ArchiveFileInfo> files;
    EXPECT_FALSE(ArMgrClientAPI::getArchFileListForJob(kMarlex, job, files).IsError());
    int64_t total = 0;
    for (const auto& f : files) {
        uint64_t size = 0;
        const std::string path = FXPath::Join(MediaStore::GetMediaRoot(), MediaStore::ArchiveFileName(f.archiveFileId));
        if (FXFile::Exists(path) && !FXFile::Size(path, size).IsError()) total += int64_t(size);
    }
    return total;
}

// Bytes the entries of `job` name on media.
inline int64_t IndexedBytesOfJob(const KaxrunRoot& root, int64_t job) {
    int64_t total = 0;
    for (const auto& item : root.Browse(job, "default")) {
        if (item.isDirectory) continue;
        total += item.media.length;
        for (const MediaExtent& extent : item.extents) total += extent.media.length;
    }
    return total;
}

inline std::vector<VolumeSnapshot> SnapshotsOf(const KaxrunRoot& root, int64_t job) {
    root.Use();
    VolumeSnapQuery q;
    q.jobId = job;
    std::vector<VolumeSnapshot> found;
    EXPECT_FALSE(SnapshotEngine::GetVolumeSnapshots(q, found).IsError());
    return found;
}

inline void ExpectNothingMounted(const KaxrunRoot& root, int64_t snapJob) {
    for (const auto& s : SnapshotsOf(root, snapJob)) EXPECT_EQ(s.mountPath, "") << "snapshot " << s.snapshotId;
    std::vector<std::string> clients;
    CZuDirectory::List(root.root + "/snapmounts", clients);
    for (const auto& client : clients) {
        std::vector<std::string> inside;
        CZuDirectory::List(root.root + "/snapmounts/" + client, inside);
        EXPECT_TRUE(inside.empty()) << client << " still holds " << inside.size() << " mounts";
    }
}

inline void DeleteSnapshots(const KaxrunRoot& root, int64_t snapJob) {
    for (const auto& s : SnapshotsOf(root, snapJob))
        ASSERT_FALSE(SnapshotEngine::DeleteSnapshots(s.srcClientId, {{s.volumeId, s.snapshotId}}).IsError());
    ASSERT_TRUE(SnapshotsOf(root, snapJob).empty());
}

// A named pipe in place of an empty file of a snapshot: the copy stalls
// reading it until the test lets it go, so a fault can be injected while a
// piece is half copied, at a point the test sees, without timing guesses.
class StallingFile {
public:
    explicit StallingFile(std::string path) : m_path(std::move(path)) {
        ::unlink(m_path.c_str());
        made = ::mkfifo(m_path.c_str(), 0600) == 0;
    }
    ~StallingFile() {
        Release();
        Restore();
    }
    // Waits until a reader holds the pipe open (the copy is in this file).
    bool WaitForReader(double seconds) {
        return WaitFor(seconds, [&] {
            if (m_writer < 0) m_writer = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return m_writer >= 0;
        });
    }
    // The reader sees the end of the (empty) file.
    void Release() {
        if (m_writer >= 0) ::close(m_writer);
        m_writer = -1;
    }
    // Back to the empty regular file the snapshot held.
    void Restore() {
        struct stat st;
        if (::lstat(m_path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
            ::unlink(m_path.c_str());
            FXFile::WriteAll(m_path, "");
        }
    }
    bool made = false;

private:
    std::string m_path;
    int m_writer = -1;
};

} // namespace MongoDbKax::testing
