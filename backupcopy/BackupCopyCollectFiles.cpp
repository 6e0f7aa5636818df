// Collect files of a backup copy and the status of their pieces.
#include "backupcopy/BackupCopyCollectFiles.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "host/Files.h"
#include "host/LogWriter.h"

namespace MongoDbKax {

namespace {
// The status file lives in the piece directory beside the collect files, one line per piece in the
// form "<number> <state> <offset>", as written by Save and read back by Initialize.
constexpr const char* kStatusFileName = "CollectStatus.txt";

// Accepts only a non-empty run of at most 19 decimal digits, so a sign, a space or any other
// character fails. The "-1" offset of a status line therefore has to be matched by the caller
// before this is tried.
bool ParseNumber(const std::string& text, int64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

// Written beside the target and renamed over it, so a crash leaves the old
// or the new file, never half of one.
CZuError WriteAtomically(const std::string& path, const std::string& text) {
    // The temporary file sits beside the target. If writing it fails, the error is returned and
    // the target is not touched.
    const std::string temp = path + ".tmp";
    if (CZuError err = FXFile::WriteAll(temp, text, 0600)) return err.Push(FXLOC);
    CZuError err = FXFile::Move(temp, path);
    return err.Push(FXLOC);
}
} // namespace

// Directory, level and number are recorded before the open, so Dir, BackupLevel and Number answer
// even when the open fails. The path comes from the same name factory that SplitCollectFile and
// SplitAllCollectFiles use to find this file again.
CZuError BackupCopyCollectFile::Open(const std::string& dir, int backupLevel, int32_t number) {
    m_dir = dir;
    m_level = backupLevel;
    m_number = number;
    m_file = std::make_shared<CFlatCollectFile>();
    CCollectFileNameFactory names(backupLevel, dir);
    CZuError err = m_file->Open(names.CollectFilePath(number), "w");
    return err.Push(FXLOC);
}

CZuError BackupCopyCollectFile::Add(const std::string& name, int64_t size) {
    // Add before a successful Open reports FunctionFailed instead of writing.
    if (!m_file) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "collect file %d not open", m_number);
    CollectItem item;
    item.name = name;
    item.size = size;
    CZuError err = m_file->Add(item);
    return err.Push(FXLOC);
}

CZuError BackupCopyCollectFile::Close() {
    // Close on a file never opened is not an error.
    if (!m_file) return {};
    CZuError err = m_file->Close();
    return err.Push(FXLOC);
}

// Example with splitCount 2 and item sizes 5, 5, 5, 1: total 16, target 8. The first two items
// fill group 0 to 10. The third starts group 1 because 10 >= 8, and the fourth joins it. Pieces
// number+1 and number+2 result, and the config reads "n+1 - n+2". With no items, one empty piece
// is still written.
CZuError SplitCollectFile(const std::string& dir, int backupLevel, int32_t number, int32_t splitCount,
                          int32_t& pieces) {
    pieces = 0;
    CCollectFileNameFactory names(backupLevel, dir);
    std::vector<CollectItem> items;
    if (CZuError err = ReadCollectFileItems(names, number, items)) return err.Push(FXLOC);
    splitCount = std::max<int32_t>(1, splitCount);
    uint64_t total = 0;
    // Each item weighs at least one byte, so a list of empty files still spreads over the pieces.
    for (const CollectItem& i : items) total += uint64_t(std::max<int64_t>(i.Bytes(), 1));
    // Pieces of about equal bytes keep the streams equally busy.
    const uint64_t target = std::max<uint64_t>(1, (total + uint64_t(splitCount) - 1) / uint64_t(splitCount));
    std::vector<std::vector<CollectItem>> groups(1);
    uint64_t filled = 0;
    for (const CollectItem& i : items) {
        // A new group starts only before an item, once the current group has reached the target.
        // When splitCount groups exist, the last one takes every remaining item and can exceed the
        // target.
        if (filled >= target && int32_t(groups.size()) < splitCount) {
            groups.emplace_back();
            filled = 0;
        }
        groups.back().push_back(i);
        filled += uint64_t(std::max<int64_t>(i.Bytes(), 1));
    }
    for (size_t g = 0; g < groups.size(); ++g) {
        CFlatCollectFile out;
        if (CZuError err = out.Open(names.CollectFilePath(number + 1 + int32_t(g)), "w")) return err.Push(FXLOC);
        for (const CollectItem& i : groups[g])
            if (CZuError err = out.Add(i)) return err.Push(FXLOC);
        if (CZuError err = out.Close()) return err.Push(FXLOC);
    }
    pieces = int32_t(groups.size());
    // The format matches ReadSplitRange: one field, or three fields when split on spaces.
    const std::string range =
        pieces == 1 ? FXString::Format("%d\n", number + 1) : FXString::Format("%d - %d\n", number + 1, number + pieces);
    CZuError err = WriteAtomically(FXPath::Join(dir, kSplitConfigFileName), range);
    return err.Push(FXLOC);
}

// Only the first line is read. With exactly three fields, the third is the last piece and the
// middle one is ignored. With any other count, only the first number is used and last equals
// first.
CZuError ReadSplitRange(const std::string& dir, int32_t& first, int32_t& last) {
    const std::string path = FXPath::Join(dir, kSplitConfigFileName);
    // SplitCollectFile writes this file last, so its absence means the split of this directory
    // never finished.
    if (!FXFile::Exists(path)) {
        ZULOG_ERROR("split config file missing[%s]", path.c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, 0xFFFFFFFF, "split config file missing");
    }
    std::string text;
    if (FXFile::ReadAll(path, text)) {
        ZULOG_ERROR("Unable to open[%s]", path.c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, 0xFFFFFFFF, "Failed to open split config file");
    }
    const std::string line = text.substr(0, text.find('\n'));
    const std::vector<std::string> fields = FXString::SplitArguments(line, " ", 0);
    int64_t a = 0, b = 0;
    if (fields.empty() || !ParseNumber(fields[0], a) || (fields.size() == 3 && !ParseNumber(fields[2], b)))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "malformed split config file [%s]", path.c_str());
    first = int32_t(a);
    last = fields.size() == 3 ? int32_t(b) : first;
    return {};
}

// The path is kept even when no file exists yet, so the first Mark creates the file. The map is
// cleared first, so a second call does not keep entries from an earlier directory. A missing file
// leaves every piece reading as ToCopy.
CZuError BackupCopyCollectStatus::Initialize(const std::string& dir) {
    m_path = FXPath::Join(dir, kStatusFileName);
    m_pieces.clear();
    if (!FXFile::Exists(m_path)) return {};
    std::string text;
    if (CZuError err = FXFile::ReadAll(m_path, text)) return err.Push(FXLOC);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = FXString::SplitArguments(line, " ", 0);
        int64_t number = 0, state = 0, offset = 0;
        // Save writes "-1" for a piece without an offset. ParseNumber rejects the minus sign, so
        // "-1" is matched here, and any other negative offset makes the file malformed. A later
        // line for the same number overwrites an earlier one.
        const bool noOffset = f.size() == 3 && f[2] == "-1";
        if (f.size() != 3 || !ParseNumber(f[0], number) || !ParseNumber(f[1], state) ||
            (!noOffset && !ParseNumber(f[2], offset)) || state > Failed)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "malformed collect status line [%s] in [%s]",
                                           line.c_str(), m_path.c_str());
        m_pieces[int32_t(number)] = {State(state), noOffset ? -1 : offset};
    }
    return {};
}

// A piece that is absent, Handed or Failed counts as still to copy. Only Done is skipped. An
// absent piece restarts from -1, the start. This never returns an error.
CZuError BackupCopyCollectStatus::IsToCopy(int32_t number, bool& toCopy, int64_t& offset) const {
    const auto it = m_pieces.find(number);
    toCopy = it == m_pieces.end() || it->second.first != Done;
    offset = it == m_pieces.end() ? -1 : it->second.second;
    return {};
}

BackupCopyCollectStatus::State BackupCopyCollectStatus::Get(int32_t number) const {
    const auto it = m_pieces.find(number);
    // An unknown piece reads as ToCopy and is not added to the map.
    return it == m_pieces.end() ? ToCopy : it->second.first;
}

CZuError BackupCopyCollectStatus::Mark(int32_t number, State state, int64_t offset) {
    auto found = m_pieces.find(number);
    // A new piece starts as (ToCopy, -1) before the given state is applied, so the default offset
    // of -2 leaves it at -1.
    if (found == m_pieces.end()) found = m_pieces.emplace(number, std::make_pair(ToCopy, int64_t(-1))).first;
    auto& piece = found->second;
    piece.first = state;
    if (offset >= -1) piece.second = offset;
    // The whole file is rewritten on every Mark. If Save fails, the in-memory state has already
    // changed.
    CZuError err = Save();
    return err.Push(FXLOC);
}

CZuError BackupCopyCollectStatus::Save() const {
    // Before Initialize the path is empty, so Mark changes only memory.
    if (m_path.empty()) return {};
    std::string text;
    for (const auto& [number, piece] : m_pieces)
        text += FXString::Format("%d %d %lld\n", number, int(piece.first), (long long)piece.second);
    CZuError err = WriteAtomically(m_path, text);
    return err.Push(FXLOC);
}

} // namespace MongoDbKax
