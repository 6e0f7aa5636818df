// kaxrun oplog find: the entries of an application's stored oplog dumps that
// touched a namespace, with the oplog timestamps a restore can stop at.
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "host/Files.h"
#include "host/Indexing.h"
#include "host/Platform.h"
#include "host/RestoreFiles.h"
#include "logbackup/BackupMongoItem.h"
#include "runner/Commands.h"
#include "runner/ErrorText.h"
#include "runner/OplogSearch.h"
#include "runner/Registry.h"
#include "runner/Table.h"

namespace Cli {

namespace {

// The path text between the leading '/' and this marker is passed to AddMatchesOfFile;
// "/rs0/~Incremental~/LogFiles/x" gives "rs0".
constexpr const char* kLogFilesPart = "/~Incremental~/LogFiles/";

// A directory only this user can read, removed with what is in it: dumps
// hold the application's data.
class PrivateDirectory {
public:
    // mkdtemp replaces XXXXXX in place and creates the directory with mode 0700. m_path is set
    // only on success, so the destructor removes only a directory that was created.
    CZuError Create() {
        std::string pattern = FXPath::Join(TWPI_PlatformBase::GetStateRoot(), "oplog-find.XXXXXX");
        if (!::mkdtemp(pattern.data()))
            return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot create a private directory under [%s]",
                                           TWPI_PlatformBase::GetStateRoot().c_str());
        m_path = pattern;
        return {};
    }
    // The whole tree is removed, including a dump left behind when the search returns early.
    ~PrivateDirectory() {
        if (!m_path.empty()) CZuDirectory::RemoveTree(m_path);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Whether a stored dump may hold entries in [from, to): a dump whose
// recorded stretch lies outside is not read back.
bool MayHoldEntries(const CIndexBrowseItem& item, const OplogSearch::Filter& filter) {
    // Unbounded ends are zero. For from 100 and to 200, a dump covering 50 to 99 is skipped, one
    // covering 150 to 250 is read, and one starting at 200 is skipped. An unknown range is always
    // read, and a recorded empty dump never is.
    MongoDbKax::OplogDumpRange range;
    int64_t baseJob = 0;
    // The return value is ignored; range.known alone decides whether the record can be used.
    OBJECTOPSAPI::MongoDumpRecordOfEntry(item.metadataXml, range, baseJob);
    if (!range.known) return true;
    if (range.entries == 0) return false;
    if (!filter.from.IsZero() && range.last < filter.from) return false;
    if (!filter.to.IsZero() && range.first >= filter.to) return false;
    return true;
}

} // namespace

// Reads the namespace, operations and time bounds into a filter, then browses all of the
// application's stored files. It restores each oplog dump whose range may match into a private
// directory, collects the matching entries, and prints them as JSON or as a table.
int OplogFind(const CommandLine& line) {
    const std::string app = line.Positionals()[0];
    if (!Registry::IsApplicationText(app))
        return FailUsage("oplog find: invalid application [" + app + "] (want MARLEX:APP, e.g. 2:1)");
    OplogSearch::Filter filter;
    std::string error;
    if (!line.Has("ns")) return FailUsage("oplog find: give the namespace looked for (--ns DB[.COLLECTION])");
    if (!OplogSearch::ParseNamespace(line.Get("ns"), filter, error)) return FailUsage("oplog find: --ns: " + error);
    for (const std::string& op : line.GetAll("op")) {
        if (!OplogSearch::IsOpWord(op))
            return FailUsage("oplog find: --op: [" + op +
                             "] is not an operation (insert, update, delete, noop, command, or a command's name "
                             "such as drop or dropDatabase)");
        filter.ops.push_back(op);
    }
    if (line.Has("from") && !PointInTime::Parse(line.Get("from"), filter.from, error))
        return FailUsage("oplog find: --from: " + error);
    if (line.Has("to") && !PointInTime::Parse(line.Get("to"), filter.to, error))
        return FailUsage("oplog find: --to: " + error);
    // The range is half-open, so equal bounds would match nothing and are rejected.
    if (!filter.from.IsZero() && !filter.to.IsZero() && filter.to <= filter.from)
        return FailUsage("oplog find: --to " + filter.to.ToString() + " is not after --from " + filter.from.ToString());

    // "2:1" gives MARLEX 2 and application 1; strtoul stops at the ':' and the form was checked
    // above.
    const uint32_t marlex = uint32_t(std::strtoul(app.c_str(), nullptr, 10));
    const uint32_t appId = uint32_t(std::strtoul(app.c_str() + app.find(':') + 1, nullptr, 10));
    // Every job's files: the log backups' dumps, whichever snapshot they follow.
    CIndexBrowseRequest request;
    request.marlexId = marlex;
    request.appId = appId;
    request.viewName = "default";
    std::vector<CIndexBrowseItem> items;
    // Browsing after 0 takes every job's items, not only one job's.
    if (CZuError err = CIndexBrowseClient::BrowseAfter(request, 0, items)) return Fail(ErrorText(err));

    PrivateDirectory scratch;
    OplogSearch::Found found;
    size_t dumps = 0;
    for (const CIndexBrowseItem& item : items) {
        const size_t at = item.path.find(kLogFilesPart);
        // Only files with an absolute path containing the LogFiles marker count as dumps, and they
        // are counted even when their range is then skipped.
        if (item.isDirectory || item.path.empty() || item.path[0] != '/' || at == std::string::npos) continue;
        ++dumps;
        if (!MayHoldEntries(item, filter)) continue;
        // The directory is created only when the first dump has to be read, and only once.
        if (scratch.Path().empty())
            if (CZuError err = scratch.Create()) return Fail(ErrorText(err));
        // Each dump is restored to the same file and deleted after the search, so at most one copy
        // exists at a time.
        const std::string copy = FXPath::Join(scratch.Path(), "dump.bson");
        if (CZuError err = CRestoreFiles::RestoreItem(item, copy))
            return Fail("oplog find: stored dump " + item.path + " of job " + std::to_string(item.jobId) +
                        " cannot be read: " + ErrorText(err));
        CZuError err = OplogSearch::AddMatchesOfFile(copy, item.path.substr(1, at - 1), filter, found);
        FXFile::Delete(copy);
        if (err)
            return Fail("oplog find: stored dump " + item.path + " of job " + std::to_string(item.jobId) + ": " +
                        ErrorText(err));
    }

    // With --json an array is always printed, empty when there are no dumps or no matches.
    if (line.Has("json")) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& [key, e] : found)
            list.push_back({{"replicaSet", e.replicaSet},
                            {"ts", e.ts.ToString()},
                            {"seconds", e.ts.seconds},
                            {"increment", e.ts.increment},
                            {"time", FormatTime(e.ts.seconds)},
                            {"op", e.op},
                            {"ns", e.ns},
                            {"summary", e.summary}});
        std::printf("%s\n", list.dump(2).c_str());
        return kOk;
    }
    // Having no dumps at all is told apart from having dumps with no matching entry.
    if (dumps == 0) {
        std::printf("No stored oplog dump of %s\n", app.c_str());
        return kOk;
    }
    if (found.empty()) {
        std::printf("No entry of %s's stored oplog matches\n", app.c_str());
        return kOk;
    }
    TextTable table({"Replica set", "Oplog timestamp", "Time", "Op", "Namespace", "Summary"});
    for (const auto& [key, e] : found)
        table.AddRow({e.replicaSet, e.ts.ToString(), FormatTime(e.ts.seconds), e.op, e.ns, e.summary});
    std::printf("%s", table.Render().c_str());
    std::printf("A restore to --point-in-time SECONDS:INCREMENT gives the state just before that entry.\n");
    return kOk;
}

} // namespace Cli
