// Flat collect files, their splitter and their names.
#include "host/CollectFiles.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "host/Files.h"
#include "host/LogWriter.h"
#include "host/PlatformInfo.h"

namespace {

// Digits only, with no sign or spaces; at most 18 digits keeps stoll from overflowing.
bool IsDecimal(const std::string& text) {
    return !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
}

// A non-empty range inside a file of `size` bytes.
bool ValidExtent(int64_t size, int64_t offset, int64_t length) {
    // Compares length with size - offset so no sum can overflow; for size 100 and offset 90,
    // length 10 passes and 11 fails, and zero length fails too.
    return offset >= 0 && length > 0 && size >= 0 && offset <= size && length <= size - offset;
}

} // namespace

// A name may contain '|' because DecodeLine splits from the right; a newline is refused because it
// ends the line.
CZuError CollectFileNames::EncodeLine(const CollectItem& item, std::string& line) {
    if (item.name.empty() || item.name.find('\n') != std::string::npos || item.size < 0)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Item [%s] cannot be listed in a collect file",
                                       item.name.c_str());
    line = item.name + "|" + std::to_string(item.size);
    // Any non-negative length forces the extent part, so an extent with offset -1 fails validation
    // instead of being written as a whole file.
    if (item.IsExtent() || item.extentLength >= 0) {
        if (!ValidExtent(item.size, item.extentOffset, item.extentLength))
            return FXErrorUtil::ErrorWin32(
                FXLOC, ZuCode::InvalidArgument, "Extent %lld+%lld of [%s] does not lie inside its %lld bytes",
                (long long)item.extentOffset, (long long)item.extentLength, item.name.c_str(), (long long)item.size);
        // Example: name "a/b", size 10000, extent 4096+4096 gives "a/b|10000|4096+4096\n".
        line += "|" + std::to_string(item.extentOffset) + "+" + std::to_string(item.extentLength);
    }
    line += "\n";
    return {};
}

bool CollectFileNames::DecodeLine(const std::string& raw, CollectItem& item) {
    std::string line = raw;
    // Tolerates one trailing newline.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // Splitting at the last '|' keeps any '|' inside the name; a bar at position 0 means an empty
    // name.
    const size_t bar = line.rfind('|');
    if (bar == std::string::npos || bar == 0) return false;
    const std::string last = line.substr(bar + 1);
    const size_t plus = last.find('+');
    // Example: "x|y|12" decodes as name "x|y" and size 12; extent fields set to -1 mark a whole
    // file.
    if (plus == std::string::npos) {
        if (!IsDecimal(last)) return false;
        item.name = line.substr(0, bar);
        item.size = std::stoll(last);
        item.extentOffset = item.extentLength = -1;
        return true;
    }
    // "<name>|<size>|<offset>+<length>"
    const std::string offset = last.substr(0, plus), length = last.substr(plus + 1);
    // bar is at least 1 here, so bar - 1 cannot wrap.
    const size_t sizeBar = line.rfind('|', bar - 1);
    if (sizeBar == std::string::npos || sizeBar == 0) return false;
    const std::string size = line.substr(sizeBar + 1, bar - sizeBar - 1);
    if (!IsDecimal(size) || !IsDecimal(offset) || !IsDecimal(length)) return false;
    const int64_t s = std::stoll(size), o = std::stoll(offset), l = std::stoll(length);
    // Applies EncodeLine's own extent check, so decoding rejects what encoding would refuse.
    if (!ValidExtent(s, o, l)) return false;
    item.name = line.substr(0, sizeBar);
    item.size = s;
    item.extentOffset = o;
    item.extentLength = l;
    return true;
}

std::string CollectFileNames::DecodeName(const std::string& raw) {
    CollectItem item;
    // An undecodable line gives an empty name.
    return DecodeLine(raw, item) ? item.name : std::string();
}

// Closes without flush, sync or error report; writers should call Close to learn whether their
// data reached storage.
CFlatCollectFile::~CFlatCollectFile() {
    if (m_file) std::fclose(m_file);
}

CZuError CFlatCollectFile::Open(const std::string& path, const std::string& mode) {
    // Reopening closes the previous file first and discards that Close's error.
    if (m_file) Close();
    if (mode != "r" && mode != "w" && mode != "a")
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Unknown collect file mode [%s]", mode.c_str());
    // The "e" suffix is glibc's close-on-exec flag for fopen, so spawned children do not inherit
    // the file.
    m_file = std::fopen(path.c_str(), (mode + "e").c_str());
    if (!m_file) return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to open collect file [%s]", path.c_str());
    m_path = path;
    // "w" truncates and "a" appends; both count as writing.
    m_writing = mode != "r";
    m_lineNumber = 0;
    return {};
}

CZuError CFlatCollectFile::ReadNext(CollectItem& item, bool& end) {
    end = false;
    if (!m_file || m_writing)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Collect file [%s] is not open for reading",
                                       m_path.c_str());
    std::string line;
    int c;
    // Reads byte by byte up to and including '\n', with no line-length limit.
    while ((c = std::fgetc(m_file)) != EOF) {
        line.push_back(char(c));
        if (c == '\n') break;
    }
    if (std::ferror(m_file)) return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to read [%s]", m_path.c_str());
    // No bytes at all means a clean end of file.
    if (line.empty()) {
        end = true;
        return {};
    }
    ++m_lineNumber;
    // A last line without newline, as left by an interrupted writer, is logged and treated as the
    // end; the complete lines before it stay valid.
    if (line.back() != '\n') {
        ZULOG_ERROR("Ignoring the cut last line %llu [%s] of collect file [%s]", (unsigned long long)m_lineNumber,
                    line.c_str(), m_path.c_str());
        end = true;
        return {};
    }
    // A malformed complete line is a hard error, reported with its 1-based number.
    if (!CollectFileNames::DecodeLine(line, item))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "Invalid line %llu of collect file [%s]",
                                       (unsigned long long)m_lineNumber, m_path.c_str());
    return {};
}

CZuError CFlatCollectFile::Add(const CollectItem& item) {
    if (!m_file || !m_writing)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Collect file [%s] is not open for writing",
                                       m_path.c_str());
    std::string line;
    if (CZuError err = CollectFileNames::EncodeLine(item, line)) return err.Push(FXLOC);
    // Data is only buffered here; Close flushes and syncs it.
    if (std::fwrite(line.data(), 1, line.size(), m_file) != line.size())
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to write collect file [%s]", m_path.c_str());
    return {};
}

CZuError CFlatCollectFile::Close() {
    if (!m_file) return {};
    CZuError err;
    // Writers flush stdio and fsync so success means the data is on storage; the first error is
    // kept and fclose still runs.
    if (m_writing && (std::fflush(m_file) != 0 || ::fsync(fileno(m_file)) != 0))
        err = FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to write collect file [%s]", m_path.c_str());
    if (std::fclose(m_file) != 0 && !err)
        err = FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to close collect file [%s]", m_path.c_str());
    // Cleared even when fclose fails, so the destructor never closes it twice.
    m_file = nullptr;
    return err;
}

CCollectFileNameFactory::CCollectFileNameFactory(int backupLevel, std::string directory)
    : m_kind(backupLevel == 1 ? "Tot" : "Inc"), m_directory(std::move(directory)) {}

std::string CCollectFileNameFactory::CollectFilePath(int n) const {
    // Example: Tot and n 3 give "<dir>/CollectTot3.twf", and PiecePath(3, 1) appends ".part1".
    return FXPath::Join(m_directory, "Collect" + m_kind + std::to_string(n) + ".twf");
}

std::string CCollectFileNameFactory::PiecePath(int n, int piece) const {
    return CollectFilePath(n) + ".part" + std::to_string(piece);
}

bool CCollectFileNameFactory::DecodeNumber(const std::string& fileName, int& n) const {
    const std::string prefix = "Collect" + m_kind, suffix = ".twf";
    // At least one character must lie between prefix and suffix.
    if (fileName.size() <= prefix.size() + suffix.size() || fileName.compare(0, prefix.size(), prefix) != 0 ||
        fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string digits = fileName.substr(prefix.size(), fileName.size() - prefix.size() - suffix.size());
    // At most 9 digits keeps stoi from overflowing; "CollectInc007.twf" gives 7 and
    // "CollectInc0.twf" fails.
    if (!IsDecimal(digits) || digits.size() > 9) return false;
    n = std::stoi(digits);
    return n > 0;
}

CCollectFileSplitter::CCollectFileSplitter(std::vector<Resource> resources,
                                           std::shared_ptr<CPostProcessingOptions> options,
                                           std::shared_ptr<CCollectFileNameFactory> names)
    : m_resources(std::move(resources)), m_options(std::move(options)), m_names(std::move(names)) {}

// Each resource is read whole into memory, then rewritten as up to `count` numbered pieces;
// m_pieces records how many pieces were written for each number.
CZuError CCollectFileSplitter::Run() {
    m_pieces.clear();
    // At least one piece even when the option is missing or not positive.
    const int count = std::max(1, m_options ? m_options->GetCollectFileSplitCount() : 1);
    for (const Resource& r : m_resources) {
        if (!r.file || r.number <= 0)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Invalid collect file resource %d",
                                           r.number);
        std::vector<CollectItem> items;
        for (;;) {
            CollectItem item;
            bool end = false;
            if (CZuError err = r.file->ReadNext(item, end)) return err.Push(FXLOC);
            if (end) break;
            items.push_back(std::move(item));
        }
        // Stale pieces of an earlier run with more pieces would be read as
        // part of this collect file.
        for (int old = 1; FXFile::Exists(m_names->PiecePath(r.number, old)); ++old)
            FXFile::Delete(m_names->PiecePath(r.number, old));
        // Ceiling division: 10 items in 3 pieces gives per 4, so pieces of 4, 4 and 2; 9 items in
        // 4 pieces gives 3, 3, 3 and no fourth piece.
        const size_t per = (items.size() + size_t(count) - 1) / size_t(count);
        int written = 0;
        for (int piece = 1; piece <= count; ++piece) {
            const size_t from = size_t(piece - 1) * per;
            // Piece 1 is always written, so an empty collect file still yields one empty piece.
            if (piece > 1 && from >= items.size()) break;
            CFlatCollectFile out;
            if (CZuError err = out.Open(m_names->PiecePath(r.number, piece), "w")) return err.Push(FXLOC);
            for (size_t i = from; i < std::min(items.size(), from + per); ++i)
                if (CZuError err = out.Add(items[i])) return err.Push(FXLOC);
            if (CZuError err = out.Close()) return err.Push(FXLOC);
            ++written;
        }
        m_pieces.emplace_back(r.number, written);
        ZULOG(3, "Split collect file %d (%zu items) into %d piece(s)", r.number, items.size(), written);
    }
    return {};
}

// Returns 0 for a number that the last Run did not split.
int CCollectFileSplitter::GetPieceCount(int number) const {
    for (const auto& [n, pieces] : m_pieces)
        if (n == number) return pieces;
    return 0;
}

CZuError ReadCollectFileItems(const CCollectFileNameFactory& names, int n, std::vector<CollectItem>& items) {
    items.clear();
    std::vector<std::string> paths;
    // Pieces are read in order from .part1 until the first missing one; the unsplit file is read
    // only when no piece exists.
    for (int piece = 1; FXFile::Exists(names.PiecePath(n, piece)); ++piece) paths.push_back(names.PiecePath(n, piece));
    if (paths.empty()) paths.push_back(names.CollectFilePath(n));
    for (const std::string& path : paths) {
        CFlatCollectFile file;
        if (CZuError err = file.Open(path, "r")) return err.Push(FXLOC);
        for (;;) {
            CollectItem item;
            bool end = false;
            if (CZuError err = file.ReadNext(item, end)) return err.Push(FXLOC);
            if (end) break;
            items.push_back(std::move(item));
        }
    }
    return {};
}

CZuError CExtentSettings::Read(CExtentSettings& settings) {
    // Starts from the caller's values so unset keys keep them, and writes back only after every
    // check passes.
    CExtentSettings read = settings;
    bool enabled = read.enabled;
    if (TWPlatformInfo::getBoolean(TWSettingSections::FileSystemAgent, "bEnableFileExtents", enabled))
        read.enabled = enabled;
    int64_t number = 0;
    if (TWPlatformInfo::getNumber(TWSettingSections::FileSystemAgent, "nFileExtentSizeBytes", number)) {
        // Extents must be at least 4096 bytes.
        if (number < 4096)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "nFileExtentSizeBytes [%lld] is below 4096",
                                           (long long)number);
        read.extentSize = uint64_t(number);
    }
    if (TWPlatformInfo::getNumber(TWSettingSections::FileSystemAgent, "nLargestSinglePieceBytes", number)) {
        if (number <= 0)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument,
                                           "nLargestSinglePieceBytes [%lld] is not positive", (long long)number);
        read.largestSinglePiece = uint64_t(number);
    }
    // Example: extent size 8192 with a largest single piece of 4096 is rejected.
    if (read.largestSinglePiece < read.extentSize)
        return FXErrorUtil::ErrorWin32(
            FXLOC, ZuCode::InvalidArgument, "nLargestSinglePieceBytes [%llu] is below the extent size [%llu]",
            (unsigned long long)read.largestSinglePiece, (unsigned long long)read.extentSize);
    settings = read;
    return {};
}

CZuError CExtentCollectFile::Process(const std::string& path, uint64_t extentSize, uint64_t largestSinglePiece,
                                     uint64_t& extentLines) {
    extentLines = 0;
    // Capped at INT64_MAX because sizes and offsets are int64_t and the loop casts extentSize.
    if (extentSize == 0 || extentSize > uint64_t(INT64_MAX))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Invalid extent size %llu",
                                       (unsigned long long)extentSize);
    CFlatCollectFile in;
    if (CZuError err = in.Open(path, "r")) return err.Push(FXLOC);
    // Beside the original and renamed over it: a crash leaves the old list
    // or the new one, never a list that names part of a file.
    const std::string temp = path + ".extents";
    CFlatCollectFile out;
    if (CZuError err = out.Open(temp, "w")) return err.Push(FXLOC);
    // On any failure the temporary list is closed and deleted; the original file is not touched.
    auto fail = [&](CZuError err) {
        out.Close();
        FXFile::Delete(temp);
        return err.Push(FXLOC, "Extent processing of collect file [%s] failed", path.c_str());
    };
    uint64_t files = 0;
    for (;;) {
        CollectItem item;
        bool end = false;
        if (CZuError err = in.ReadNext(item, end)) return fail(err);
        if (end) break;
        // Existing extents and files up to the limit are copied unchanged, and a file exactly at
        // the limit stays whole.
        if (item.IsExtent() || uint64_t(item.size) <= largestSinglePiece) {
            if (CZuError err = out.Add(item)) return fail(err);
            continue;
        }
        ++files;
        // Example: size 10000 with extent 4096 gives 0+4096, 4096+4096 and 8192+1808, which is
        // three lines.
        for (int64_t offset = 0; offset < item.size; offset += int64_t(extentSize)) {
            CollectItem extent = item;
            extent.extentOffset = offset;
            extent.extentLength = std::min<int64_t>(int64_t(extentSize), item.size - offset);
            if (CZuError err = out.Add(extent)) return fail(err);
            ++extentLines;
        }
    }
    // The input is closed before the move replaces it.
    in.Close();
    if (CZuError err = out.Close()) return fail(err);
    if (CZuError err = FXFile::Move(temp, path)) return fail(err);
    ZULOG(2, "Collect file [%s]: %llu file(s) above %llu bytes listed as %llu extents of %llu bytes", path.c_str(),
          (unsigned long long)files, (unsigned long long)largestSinglePiece, (unsigned long long)extentLines,
          (unsigned long long)extentSize);
    return {};
}
