// kaxrun index
#include <cstdio>
#include <cstdlib>

#include "host/Message.h"
#include "logbackup/BackupMongoItem.h"
#include "platform/IndexStore.h"
#include "runner/Commands.h"
#include "runner/ErrorText.h"
#include "runner/OperatorInput.h"

namespace Cli {

namespace {

// The fields of the record the entry's metadata carries, one "name = value"
// line each, indented; "" when it carries none.
std::string RecordLines(const std::string& metadataXml) {
    CNMessageBase metadata;
    if (metadataXml.empty() || CNMessageBase::FromXml(metadataXml, metadata) || metadata.GetAllChildren().empty())
        return "";
    std::string text;
    for (const auto& [name, value] : metadata.GetAllChildren().front().GetPairs())
        text += "    " + name + " = " + value + "\n";
    return text;
}

// A MongoDB item's own metadata: its item type and, for an oplog dump, the
// time of the last entry it holds.
std::string ItemLines(const IndexEntry& e) {
    const int type = OBJECTOPSAPI::MongoItemTypeOfEntry(e.metadataXml);
    if (type < 0) return "";
    std::string text = "    item type = " + std::to_string(type) + "\n";
    if (const int64_t last = OBJECTOPSAPI::MongoLastTimestampOfEntry(e.metadataXml))
        text += "    last oplog entry = " + FormatTime(last) + "\n";
    if (e.media.IsSet())
        text += "    on media = " + e.media.archiveFile + " offset " + std::to_string(e.media.offset) + " " +
                e.media.checksum + "\n";
    for (const MediaExtent& extent : e.extents)
        text += "    extent at " + std::to_string(extent.fileOffset) + " on media = " + extent.media.archiveFile +
                " offset " + std::to_string(extent.media.offset) + " length " + std::to_string(extent.media.length) +
                " " + extent.media.checksum + "\n";
    return text;
}

} // namespace

int Index(const CommandLine& line) {
    int64_t job = 0;
    std::string error;
    if (!OperatorInput::ParseJobId(line.Positionals()[0], job, error)) return Fail("index: " + error);
    std::vector<std::string> views{"SHARDView", "DBView", "default"};
    if (line.Has("view")) views = {line.Get("view")};
    for (const auto& view : views) {
        std::vector<IndexEntry> entries;
        if (CZuError err = IndexStore::ListEntries(job, view, "/", entries)) return Fail(ErrorText(err));
        // The file view of a snapshot is long; it is listed only when asked for.
        if (view == "default" && !line.Has("view")) {
            size_t files = 0;
            for (const auto& e : entries) files += e.isDirectory ? 0 : 1;
            std::printf("\nView default: %zu files (list them with: kaxrun index %lld --view default)\n", files,
                        (long long)job);
            continue;
        }
        std::printf("\nView %s\n", view.c_str());
        if (entries.empty()) std::printf("(none)\n");
        for (const auto& e : entries)
            std::printf("  %s  (%s, %lld bytes, archive file %llu)\n%s", e.path.c_str(), e.isDirectory ? "dir" : "file",
                        (long long)e.size, (unsigned long long)e.archiveFileId,
                        (RecordLines(e.metadataXml) + ItemLines(e)).c_str());
    }
    return kOk;
}

} // namespace Cli
