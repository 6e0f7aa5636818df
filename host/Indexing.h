#pragma once
// The backup index: the indexing connection through which a backup job
// writes its entries (typed metadata records followed by file headers, all
// against an archive file), and the browse client that reads them back.
//
// Views: "default" (the files of a job), and the record views a module
// writes, e.g. "SHARDView" and "DBView". An entry is identified by job,
// view and path; writing the same path again in a job replaces it.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/MediaStore.h"
#include "host/Message.h"
#include "host/ZuError.h"

// One extent of a file stored in extents: where it lies in the file and
// where its bytes are on media (a media item of its own, own checksum).
struct MediaExtent {
    int64_t fileOffset = 0;
    MediaLocation media;
};

// Attribute words of file headers.
namespace IndexAttribute {
constexpr uint32_t Directory = 0x4000;
}

// The GUID of a path: stable for the same text, different for different
// texts (a name-based UUID of the path with its separator).
std::string PathGuid(const std::string& path, char separator = '/');

// Index metadata of an item, as text: "<tag>:" followed by the message's XML.
class IndexMetaDataHelper {
public:
    static std::string encodeData(uint32_t tag, const CNMessageBase& message);
    // False when the text is not of that form.
    static bool decodeData(const std::string& text, uint32_t& tag, CNMessageBase& message);
    // The "ItemMetadata" message holding a list of encoded texts.
    static std::string ItemMetadataXml(const std::vector<std::string>& encoded);
    // The message with that tag inside an entry's item metadata; false when absent.
    static bool FindInItemMetadata(const std::string& itemMetadataXml, uint32_t tag, CNMessageBase& message);
};

// One typed record of the index (the index metadata message carrying it).
struct CIndexMetadata {
    std::string typeText; // the view: "SHARDView", "DBView", ...
    std::string collection = "default";
    std::string objectGuid;
    std::string parentGuid;
    std::string versionGuid;
    CNMessageBase record; // the record itself

    // The metadata message as XML text (the record is a child of it).
    std::string Serialize() const;
};

struct CIndexFileHeader {
    std::string name; // the entry's path
    int64_t time = 0;
    uint32_t attribute1 = 0;
    uint32_t attribute2 = 0;
    uint32_t directoryAttribute = 0; // IndexAttribute::Directory or 0
    int64_t size = 0;
    int64_t sequence = 0;
    // For an item whose bytes went to media: where they are (the entry
    // becomes a "TAPE" entry). Append the bytes first, then send the header.
    MediaLocation media;
    // -1: `media` holds the whole item. Otherwise `media` holds the extent
    // of the item's bytes that starts here, `size` stays the whole item's,
    // and the entry collects the item's extents, one header each, in any
    // order and from any stream (a header for the same extent again replaces
    // it).
    int64_t extentOffset = -1;
    // Item metadata kept with a plain entry of the "default" view (an
    // "ItemMetadata" message whose "data" pairs are IndexMetaDataHelper
    // texts); "" for none.
    std::string itemMetadataXml;
};

class CIndexingConnection {
public:
    CIndexingConnection();
    ~CIndexingConnection();
    CIndexingConnection(const CIndexingConnection&) = delete;
    CIndexingConnection& operator=(const CIndexingConnection&) = delete;

    // Opens the index of the job named by the attempt token ("<job>:..."),
    // for the application. Error 22 for a token without a job id.
    CZuError Open(uint32_t marlexId, uint32_t appId, uint32_t appType, int backupLevel, const std::string& attemptToken,
                  const std::string& ferrant, const std::string& client);
    // The archive file the next entries go against; error 1168 when the job
    // has no such archive file.
    CZuError SendArchiveFileInfo(uint64_t archiveFileId);
    // A metadata record; it becomes an entry with the next file header.
    CZuError SendMetadata(const CIndexMetadata& metadata);
    // Writes the entry: the file header with the metadata sent before it
    // (if any). Error 1627 before an archive file was sent.
    CZuError SendFileHeader(const CIndexFileHeader& header);
    // Writes the entries of many file headers in one index transaction: all
    // of them or, on error, none. One commit per batch instead of one per
    // entry is what keeps indexing many small items cheap. A metadata record
    // sent before goes with the first header, as with SendFileHeader.
    CZuError SendFileHeaders(const std::vector<CIndexFileHeader>& headers);
    // -1 = the index of this attempt is complete.
    CZuError updateRestartInfo(int64_t value);
    CZuError backupDone(int value);

    int64_t GetJobId() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// What a browse asks for.
struct CIndexBrowseRequest {
    uint32_t marlexId = 0;
    uint32_t appId = 0;
    std::string viewName = "default";
    // The job whose entries are read; 0 = the latest job of the application
    // that has entries of the view and started at or before toTime.
    int64_t jobFilter = 0;
    int64_t fromTime = 0;
    int64_t toTime = 0; // 0 = now
    // Entries under this path ("/" = all).
    std::string path = "/";
};

struct CIndexBrowseItem {
    std::string path;
    int64_t size = 0;
    bool isDirectory = false;
    int64_t jobId = 0;
    uint64_t archiveFileId = 0;
    std::string archiveFileType; // "SNAP" or "TAPE"
    std::string sourcePath;      // where the data is ("SNAP" files of a job)
    MediaLocation media;         // where the bytes are ("TAPE" items); read with MediaStore::Read
    // A "TAPE" file stored in extents: its extents in file order, and `media`
    // unset. Read such an item with CRestoreFiles::RestoreItem, which checks
    // that the extents cover the file exactly.
    std::vector<MediaExtent> extents;
    std::string metadataXml; // the record's metadata message, "" for plain files
    // The record of the metadata message (tag "Message" when there is none).
    CNMessageBase record;
};

class CIndexBrowseClient {
public:
    // Items in path order. An empty result is success.
    static CZuError Browse(const CIndexBrowseRequest& request, std::vector<CIndexBrowseItem>& items);
    // The items of every job of the application after `afterJobId` whose
    // entries of the view were written no later than the request's toTime
    // (0 = any), in job order and path order within a job (request.jobFilter
    // is not used). A restore reads the log backups that follow a snapshot
    // backup this way.
    // The jobs BrowseAfter reads, in job order, each with the time (seconds
    // since the epoch) of its last entry of the view.
    static CZuError JobsAfter(const CIndexBrowseRequest& request, int64_t afterJobId,
                              std::vector<std::pair<int64_t, int64_t>>& jobs);
    static CZuError BrowseAfter(const CIndexBrowseRequest& request, int64_t afterJobId,
                                std::vector<CIndexBrowseItem>& items);
    // The job that wrote the records of request.viewName that `jobId` holds:
    // a backup copy holds its snapshot job's "SHARDView" and "DBView" records
    // (carried forward), so the origin of a copy is its snapshot backup, also
    // once that job's snapshots (and with them its own entries) are deleted.
    // A job that wrote its records itself is its own origin.
    static CZuError OriginJob(const CIndexBrowseRequest& request, int64_t jobId, int64_t& originJobId);
};

// Copies one job's entries of a record view into another job (a backup copy
// carries the snapshot job's "SHARDView" and "DBView" forward), bound to one
// archive file of the receiving job.
struct CIndexCarryForwardRequest {
    uint32_t marlexId = 0;
    uint32_t appId = 0;
    int64_t sourceJobId = 0;
    int64_t jobId = 0;          // the job that receives the entries
    std::string viewName;       // not "default": files are never carried, only records
    uint64_t archiveFileId = 0; // an archive file of jobId
};

class CIndexCarryForwardClient {
public:
    // Error 22 for a missing job, view or the "default" view; 1168 when the
    // archive file is not one of the receiving job's. `carried` counts the
    // entries; none is success. Entries are written in one transaction, so a
    // failure carries nothing.
    static CZuError CarryForward(const CIndexCarryForwardRequest& request, int& carried);
};
