/*
 * Converts a restore task to and from an XML message tree tagged MongoDbRestoreTask. ToXml writes
 * the phase flags and paths as fields and one "item" child per browse item, adding the media
 * fields only for items whose media is set. FromXml reverses this, rejecting any other tag and
 * stopping at the first numeric field that fails to read. It builds a local task and moves it into
 * out only at the end, so out is unchanged on any error.
 */
#include "restore/MongoDbRestoreTask.h"

#include "host/Message.h"
#include "host/MessageFields.h"

namespace MongoDbKax {

namespace {
constexpr const char* kTag = "MongoDbRestoreTask";
constexpr const char* kItem = "item";
} // namespace

std::string MongoDbRestoreTask_t::ToXml() const {
    CNMessageBase m(kTag);
    m.SetInt("logPhase", logPhase);
    m.SetInt("useMapFile", useMapFile);
    m.Set("mapFilePath", mapFilePath);
    m.Set("stagingPath", stagingPath);
    for (const CIndexBrowseItem& item : items) {
        CNMessageBase& c = m.AddChild(kItem);
        c.Set("path", item.path);
        c.Set("afileType", item.archiveFileType);
        c.SetInt("afileId", int64_t(item.archiveFileId));
        c.Set("source", item.sourcePath);
        c.SetInt("directory", item.isDirectory);
        c.SetInt("size", item.size);
        if (item.media.IsSet()) {
            c.Set("mediaFile", item.media.archiveFile);
            c.SetInt("mediaOffset", item.media.offset);
            c.SetInt("mediaLength", item.media.length);
            c.Set("mediaChecksum", item.media.checksum);
        }
    }
    return m.ToXml();
}

CZuError MongoDbRestoreTask_t::FromXml(const std::string& xml, MongoDbRestoreTask_t& out) {
    CNMessageBase m;
    // A parse failure is returned with this location pushed onto it.
    if (CZuError err = CNMessageBase::FromXml(xml, m)) return err.Push(FXLOC);
    if (m.GetTag() != kTag)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "Expected a restore task, got [%s]",
                                       m.GetTag().c_str());
    MongoDbRestoreTask_t t;
    // Flags travel as integers; any nonzero value reads as true.
    t.logPhase = m.GetInt("logPhase") != 0;
    t.useMapFile = m.GetInt("useMapFile") != 0;
    t.mapFilePath = m.GetString("mapFilePath");
    t.stagingPath = m.GetString("stagingPath");
    for (const CNMessageBase* c : m.GetChildren(kItem)) {
        CIndexBrowseItem item;
        item.path = c->GetString("path");
        item.archiveFileType = c->GetString("afileType");
        uint64_t afile = 0;
        int64_t directory = 0;
        CZuError err;
        // The || chain stops at the first read that fails, leaving that error in err.
        if ((err = MessageFields::ReadUInt(*c, "afileId", afile)) ||
            (err = MessageFields::ReadInt(*c, "directory", directory)) ||
            (err = MessageFields::ReadInt(*c, "size", item.size)) ||
            (err = MessageFields::ReadInt(*c, "mediaOffset", item.media.offset)) ||
            (err = MessageFields::ReadInt(*c, "mediaLength", item.media.length)))
            return err.Push(FXLOC);
        item.archiveFileId = afile;
        item.isDirectory = directory != 0;
        item.sourcePath = c->GetString("source");
        item.media.archiveFile = c->GetString("mediaFile");
        // The media's archive file id is not sent separately; it is taken from the item's afileId.
        item.media.archiveFileId = afile;
        item.media.checksum = c->GetString("mediaChecksum");
        t.items.push_back(std::move(item));
    }
    out = std::move(t);
    return {};
}

} // namespace MongoDbKax
