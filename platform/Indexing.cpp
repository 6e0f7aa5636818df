// The indexing connection and the browse client over the index store.
#include "host/Indexing.h"

#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "host/ArchiveManager.h"
#include "host/LogWriter.h"
#include "platform/IndexStore.h"

namespace {

// Root tag of the tree that CIndexMetadata::Serialize builds; Browse only takes the tree's first
// child and never checks this tag.
constexpr const char* kMetadataTag = "IndexMetadata";

// "/a/b" -> "/a"; "/a" -> "/".
std::string ParentPath(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

} // namespace

// The same separator and path always give the same text, so a parent directory's GUID equals the
// parentGuid that MakeEntry computes for its children, without any lookup.
std::string PathGuid(const std::string& path, char separator) {
    // A name-based (version 5 style) UUID: SHA-1 of the separator and the path.
    const std::string name = std::string(1, separator) + path;
    unsigned char digest[SHA_DIGEST_LENGTH];
    // SHA-1 yields 20 bytes, but only the first 16 go into the UUID text.
    SHA1(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
    // Sets the high nibble of byte 6 to 5 (the version) and the top two bits of byte 8 to binary
    // 10 (the RFC 4122 variant). The remaining bits come from the digest.
    digest[6] = (digest[6] & 0x0F) | 0x50;
    digest[8] = (digest[8] & 0x3F) | 0x80;
    // 32 hex digits plus 4 dashes make 36 characters; one more byte holds the terminating NUL.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", digest[0],
                  digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7], digest[8], digest[9],
                  digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
    return text;
}

std::string CIndexMetadata::Serialize() const {
    CNMessageBase tree(kMetadataTag);
    tree.Set("type", typeText);
    tree.Set("collection", collection);
    tree.Set("objectGuid", objectGuid);
    tree.Set("parentGuid", parentGuid);
    tree.Set("versionGuid", versionGuid);
    // The record becomes a child of the tree, and Browse reads it back as the first child.
    tree.AddChild(record);
    return tree.ToXml();
}

// Per-connection state. Open sets the job, SendArchiveFileInfo sets the archive file, and
// SendMetadata leaves one pending record for the next entry.
struct CIndexingConnection::Impl {
    bool open = false;
    int64_t jobId = 0;
    uint32_t marlexId = 0;
    uint32_t appId = 0;
    uint64_t archiveFileId = 0;
    bool haveMetadata = false;
    CIndexMetadata metadata;
};

CIndexingConnection::CIndexingConnection() : m_impl(std::make_unique<Impl>()) {}
CIndexingConnection::~CIndexingConnection() = default;

int64_t CIndexingConnection::GetJobId() const { return m_impl->jobId; }

CZuError CIndexingConnection::Open(uint32_t marlexId, uint32_t appId, uint32_t appType, int backupLevel,
                                   const std::string& attemptToken, const std::string& ferrant,
                                   const std::string& client) {
    char* end = nullptr;
    // The job id is the token's leading decimal number. "123" and "123:x" give job 123, while
    // "abc", "0", "-5" and "12x" are refused.
    const long long job = std::strtoll(attemptToken.c_str(), &end, 10);
    if (job <= 0 || !end || (*end != ':' && *end != '\0'))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "attempt token [%s] names no job",
                                       attemptToken.c_str());
    Impl& d = *m_impl;
    // Resets the archive file and any pending metadata, so SendArchiveFileInfo must be sent again
    // after every Open before headers are accepted.
    d = Impl();
    d.open = true;
    d.jobId = job;
    d.marlexId = marlexId;
    d.appId = appId;
    ZULOG(2, "Index of job %lld opened for [%u:%u] type %u level %d media [%s] client [%s]", job, marlexId, appId,
          appType, backupLevel, ferrant.c_str(), client.c_str());
    return {};
}

CZuError CIndexingConnection::SendArchiveFileInfo(uint64_t archiveFileId) {
    Impl& d = *m_impl;
    if (!d.open) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "the index is not open");
    std::vector<ArchiveFileInfo> files;
    // The id is accepted only if the archive manager lists it for this job. On NotFound the
    // previously accepted archive file stays in place.
    if (CZuError err = ArMgrClientAPI::getArchFileListForJob(d.marlexId, d.jobId, files)) return err.Push(FXLOC);
    for (const auto& f : files)
        if (f.archiveFileId == archiveFileId) {
            d.archiveFileId = archiveFileId;
            return {};
        }
    return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound, "job %lld has no archive file %llu", (long long)d.jobId,
                                   (unsigned long long)archiveFileId);
}

CZuError CIndexingConnection::SendMetadata(const CIndexMetadata& metadata) {
    Impl& d = *m_impl;
    if (!d.open) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "the index is not open");
    // Only one record is pending at a time: a second call before a header replaces the first.
    d.metadata = metadata;
    d.haveMetadata = true;
    return {};
}

namespace {
// The index entry of a file header against the connection's archive file;
// a pending metadata record goes with it and is used up.
template <typename ImplT>
CZuError MakeEntry(ImplT& d, const CIndexFileHeader& header, IndexEntry& e) {
    // This check runs before the pending metadata is cleared, so a refused header leaves the
    // record pending for the next one.
    if (!d.open || d.archiveFileId == 0)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "no archive file was sent for entry [%s]",
                                       header.name.c_str());
    e = IndexEntry{};
    e.jobId = d.jobId;
    e.marlexId = d.marlexId;
    e.appId = d.appId;
    e.archiveFileId = d.archiveFileId;
    e.path = header.name;
    e.isDirectory = (header.directoryAttribute & IndexAttribute::Directory) != 0;
    e.size = header.size;
    e.sequence = header.sequence;
    e.attribute1 = header.attribute1;
    e.attribute2 = header.attribute2;
    e.time = header.time;
    e.media = header.media;
    e.extentOffset = header.extentOffset;
    // With metadata, the entry goes into the record's view (its typeText) under the record's
    // GUIDs. Without it, the entry stays in the "default" view and its GUIDs are derived from the
    // path and its parent path.
    if (d.haveMetadata) {
        e.view = d.metadata.typeText;
        e.guid = d.metadata.objectGuid;
        e.parentGuid = d.metadata.parentGuid;
        e.versionGuid = d.metadata.versionGuid;
        e.metadataXml = d.metadata.Serialize();
    } else {
        e.metadataXml = header.itemMetadataXml;
        e.guid = PathGuid(header.name);
        e.parentGuid = PathGuid(ParentPath(header.name));
    }
    // The record is used up by this one entry. In SendFileHeaders only the first header of the
    // batch gets it.
    d.haveMetadata = false;
    return {};
}
} // namespace

CZuError CIndexingConnection::SendFileHeader(const CIndexFileHeader& header) {
    IndexEntry e;
    if (CZuError err = MakeEntry(*m_impl, header, e)) return err.Push(FXLOC);
    if (CZuError err = IndexStore::AddEntry(e)) return err.Push(FXLOC);
    return {};
}

CZuError CIndexingConnection::SendFileHeaders(const std::vector<CIndexFileHeader>& headers) {
    // All entries are built before anything is written, so a bad header stops the batch before the
    // store sees any of it, and AddEntries then writes all or none.
    std::vector<IndexEntry> entries(headers.size());
    for (size_t i = 0; i < headers.size(); ++i)
        if (CZuError err = MakeEntry(*m_impl, headers[i], entries[i])) return err.Push(FXLOC);
    CZuError err = IndexStore::AddEntries(entries);
    return err.Push(FXLOC);
}

CZuError CIndexingConnection::updateRestartInfo(int64_t value) {
    if (!m_impl->open) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "the index is not open");
    CZuError err = IndexStore::SetRestartInfo(m_impl->jobId, value);
    return err.Push(FXLOC);
}

CZuError CIndexingConnection::backupDone(int value) {
    if (!m_impl->open) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "the index is not open");
    CZuError err = IndexStore::SetBackupDone(m_impl->jobId, value);
    return err.Push(FXLOC);
}

CZuError CIndexBrowseClient::Browse(const CIndexBrowseRequest& request, std::vector<CIndexBrowseItem>& items) {
    items.clear();
    int64_t jobId = request.jobFilter;
    // A zero jobFilter means the latest job holding this view up to toTime. If there is none, the
    // result is an empty list rather than an error.
    if (jobId == 0) {
        if (CZuError err =
                IndexStore::LatestJobWithView(request.marlexId, request.appId, request.viewName, request.toTime, jobId))
            return err.Push(FXLOC);
        if (jobId == 0) return {};
    }
    std::vector<IndexEntry> entries;
    if (CZuError err = IndexStore::ListEntries(jobId, request.viewName, request.path, entries)) return err.Push(FXLOC);
    for (const IndexEntry& e : entries) {
        CIndexBrowseItem item;
        item.path = e.path;
        item.size = e.size;
        item.isDirectory = e.isDirectory;
        item.jobId = e.jobId;
        item.archiveFileId = e.archiveFileId;
        item.archiveFileType = e.archiveFileType;
        item.sourcePath = e.sourcePath;
        item.media = e.media;
        item.extents = e.extents;
        item.metadataXml = e.metadataXml;
        // Plain files have no metadata XML, so item.record stays unset. Otherwise the record is
        // the first child that CIndexMetadata::Serialize put under its tree.
        if (!e.metadataXml.empty()) {
            CNMessageBase tree;
            if (CZuError err = CNMessageBase::FromXml(e.metadataXml, tree))
                return err.Push(FXLOC, "index entry [%s] holds a malformed record", e.path.c_str());
            if (!tree.GetAllChildren().empty()) item.record = tree.GetAllChildren().front();
        }
        items.push_back(std::move(item));
    }
    return {};
}

CZuError CIndexBrowseClient::JobsAfter(const CIndexBrowseRequest& request, int64_t afterJobId,
                                       std::vector<std::pair<int64_t, int64_t>>& jobs) {
    return IndexStore::JobsWithViewAfter(request.marlexId, request.appId, request.viewName, afterJobId, request.toTime,
                                         jobs)
        .Push(FXLOC);
}

CZuError CIndexBrowseClient::BrowseAfter(const CIndexBrowseRequest& request, int64_t afterJobId,
                                         std::vector<CIndexBrowseItem>& items) {
    items.clear();
    std::vector<std::pair<int64_t, int64_t>> jobs;
    if (CZuError err = IndexStore::JobsWithViewAfter(request.marlexId, request.appId, request.viewName, afterJobId,
                                                     request.toTime, jobs))
        return err.Push(FXLOC);
    // Runs one Browse per job, in the order JobsWithViewAfter returns. Forcing jobFilter skips the
    // latest-job lookup, and results are appended so earlier jobs come first.
    for (const auto& job : jobs) {
        CIndexBrowseRequest one = request;
        one.jobFilter = job.first;
        std::vector<CIndexBrowseItem> part;
        if (CZuError err = Browse(one, part)) return err.Push(FXLOC);
        items.insert(items.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return {};
}

CZuError CIndexBrowseClient::OriginJob(const CIndexBrowseRequest& request, int64_t jobId, int64_t& originJobId) {
    return IndexStore::OriginJobOfView(jobId, request.viewName, originJobId).Push(FXLOC);
}

CZuError CIndexCarryForwardClient::CarryForward(const CIndexCarryForwardRequest& request, int& carried) {
    carried = 0;
    // The "default" view is refused because its entries are snapshot files, whose bytes belong to
    // the source job. Only record views can be copied to another job.
    if (request.sourceJobId <= 0 || request.jobId <= 0 || request.viewName.empty() || request.viewName == "default")
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument,
                                       "carry forward needs two jobs and a record view (job %lld -> %lld view [%s])",
                                       (long long)request.sourceJobId, (long long)request.jobId,
                                       request.viewName.c_str());
    std::vector<ArchiveFileInfo> files;
    if (CZuError err = ArMgrClientAPI::getArchFileListForJob(request.marlexId, request.jobId, files))
        return err.Push(FXLOC);
    const ArchiveFileInfo* target = nullptr;
    // The archive file must belong to the destination job. If the list holds the id more than
    // once, the last match wins.
    for (const ArchiveFileInfo& f : files)
        if (f.archiveFileId == request.archiveFileId) target = &f;
    if (!target)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound, "archive file %llu is not one of job %lld",
                                       (unsigned long long)request.archiveFileId, (long long)request.jobId);
    std::vector<IndexEntry> entries;
    // A source with no entries of the view still reaches CarryEntries, with an empty list, and
    // reports 0 carried.
    if (CZuError err = IndexStore::ListEntries(request.sourceJobId, request.viewName, "/", entries))
        return err.Push(FXLOC);
    // Records name no bytes: only their job and archive file change, their
    // kind stays (a media kind would claim bytes on media that are not there).
    for (IndexEntry& e : entries) {
        e.jobId = request.jobId;
        e.archiveFileId = target->archiveFileId;
    }
    if (CZuError err = IndexStore::CarryEntries(request.sourceJobId, request.jobId, request.viewName, entries))
        return err.Push(FXLOC);
    carried = int(entries.size());
    ZULOG(2, "Carried %d [%s] entries of job %lld to job %lld (archive file %llu)", carried, request.viewName.c_str(),
          (long long)request.sourceJobId, (long long)request.jobId, (unsigned long long)target->archiveFileId);
    return {};
}

// Produces "<tag>:<xml>", for example tag 7 gives "7:" followed by the message XML. decodeData
// reverses this.
std::string IndexMetaDataHelper::encodeData(uint32_t tag, const CNMessageBase& message) {
    return std::to_string(tag) + ":" + message.ToXml();
}

bool IndexMetaDataHelper::decodeData(const std::string& text, uint32_t& tag, CNMessageBase& message) {
    const size_t colon = text.find(':');
    // The tag must be 1 to 10 digits, and the colon must be the first non-digit, so "12:..."
    // passes but "", ":x", "1a:x" and an 11-digit tag fail. Ten digits always fit in stoull.
    if (colon == 0 || colon == std::string::npos || colon > 10 || text.find_first_not_of("0123456789") != colon)
        return false;
    const unsigned long long value = std::stoull(text.substr(0, colon));
    // Ten digits can still exceed 32 bits: "4294967296" is refused here.
    if (value > 0xFFFFFFFFull) return false;
    CNMessageBase decoded;
    // The XML is parsed into a local tree, so on any failure neither `tag` nor `message` is
    // touched.
    if (CNMessageBase::FromXml(text.substr(colon + 1), decoded)) return false;
    tag = uint32_t(value);
    message = decoded;
    return true;
}

std::string IndexMetaDataHelper::ItemMetadataXml(const std::vector<std::string>& encoded) {
    // With nothing encoded, the header carries "", which MakeEntry stores as-is and Browse treats
    // as no metadata.
    if (encoded.empty()) return {};
    CNMessageBase list("ItemMetadata");
    for (const std::string& text : encoded) list.Add("data", text);
    return list.ToXml();
}

bool IndexMetaDataHelper::FindInItemMetadata(const std::string& itemMetadataXml, uint32_t tag, CNMessageBase& message) {
    CNMessageBase list;
    if (itemMetadataXml.empty() || CNMessageBase::FromXml(itemMetadataXml, list) || list.GetTag() != "ItemMetadata")
        return false;
    // Items that fail to decode are skipped, and the first item with the wanted tag wins.
    for (const std::string& text : list.GetAll("data")) {
        uint32_t found = 0;
        CNMessageBase decoded;
        if (decodeData(text, found, decoded) && found == tag) {
            message = decoded;
            return true;
        }
    }
    return false;
}
