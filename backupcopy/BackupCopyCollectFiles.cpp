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
constexpr const char* kStatusFileName = "CollectStatus.txt";

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = char(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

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
    const std::string temp = path + ".tmp";
    if (CZuError err = FXFile::WriteAll(temp, text, 0600)) return err.Push(FXLOC);
    CZuError err = FXFile::Move(temp, path);
    return err.Push(FXLOC);
}
}  // namespace

std::string EscapeCollectName(const std::string& name) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        if (c == '%' || c == '|' || c == '\n' || c == '\r') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

CZuError DecodeCollectName(const std::string& escaped, std::string& name) {
    name.clear();
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '%') {
            name += escaped[i];
            continue;
        }
        const int hi = i + 2 < escaped.size() ? HexValue(escaped[i + 1]) : -1;
        const int lo = i + 2 < escaped.size() ? HexValue(escaped[i + 2]) : -1;
        if (hi < 0 || lo < 0)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "malformed escape in collect name [%s]",
                                           escaped.c_str());
        name += char(hi * 16 + lo);
        i += 2;
    }
    return {};
}

std::string CollectFileName(int32_t number) {
    return FXString::Format("%s%d%s", kCollectFilePrefix, number, kCollectFileExtension);
}

CZuError ParseCollectLine(const std::string& line, CollectLine& out) {
    out = CollectLine();
    const size_t bar = line.rfind('|');
    if (bar == std::string::npos) {
        out.name = line;
        return {};
    }
    int64_t size = 0;
    if (!ParseNumber(line.substr(bar + 1), size))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "malformed collect line [%s]", line.c_str());
    out.name = line.substr(0, bar);
    out.size = uint64_t(size);
    return {};
}

CZuError ReadCollectFile(const std::string& path, std::vector<CollectLine>& lines) {
    lines.clear();
    std::string text;
    if (CZuError err = FXFile::ReadAll(path, text)) return err.Push(FXLOC, "cannot read collect file [%s]", path.c_str());
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        CollectLine parsed;
        if (CZuError err = ParseCollectLine(line, parsed)) return err.Push(FXLOC);
        lines.push_back(std::move(parsed));
    }
    return {};
}

CZuError BackupCopyCollectFile::Open(const std::string& dir, int32_t number) {
    m_dir = dir;
    m_number = number;
    m_text.clear();
    if (!FXFile::IsDirectory(dir))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound, "collect directory [%s] does not exist", dir.c_str());
    return {};
}

CZuError BackupCopyCollectFile::AddLine(const std::string& escapedName, uint64_t size) {
    if (escapedName.empty() || escapedName.find('\n') != std::string::npos)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "collect name not escaped [%s]",
                                       escapedName.c_str());
    m_text += size ? FXString::Format("%s|%llu", escapedName.c_str(), (unsigned long long)size) : escapedName;
    m_text += '\n';
    return {};
}

CZuError BackupCopyCollectFile::Close() {
    CZuError err = WriteAtomically(FXPath::Join(m_dir, CollectFileName(m_number)), m_text);
    return err.Push(FXLOC);
}

CZuError SplitCollectFile(const std::string& dir, int32_t number, int32_t splitCount, int32_t& pieces) {
    pieces = 0;
    std::vector<CollectLine> lines;
    if (CZuError err = ReadCollectFile(FXPath::Join(dir, CollectFileName(number)), lines)) return err.Push(FXLOC);
    splitCount = std::max<int32_t>(1, splitCount);
    uint64_t total = 0;
    for (const CollectLine& l : lines) total += std::max<uint64_t>(l.size, 1);
    // Pieces of about equal bytes keep the streams equally busy; a file is
    // never split across pieces.
    const uint64_t target = std::max<uint64_t>(1, (total + splitCount - 1) / splitCount);
    std::vector<std::string> texts(1);
    uint64_t filled = 0;
    for (const CollectLine& l : lines) {
        if (filled >= target && int32_t(texts.size()) < splitCount) {
            texts.emplace_back();
            filled = 0;
        }
        texts.back() += l.size ? FXString::Format("%s|%llu\n", l.name.c_str(), (unsigned long long)l.size)
                               : l.name + "\n";
        filled += std::max<uint64_t>(l.size, 1);
    }
    for (size_t i = 0; i < texts.size(); ++i)
        if (CZuError err = WriteAtomically(FXPath::Join(dir, CollectFileName(number + 1 + int32_t(i))), texts[i]))
            return err.Push(FXLOC);
    pieces = int32_t(texts.size());
    const std::string range = pieces == 1 ? FXString::Format("%d\n", number + 1)
                                          : FXString::Format("%d - %d\n", number + 1, number + pieces);
    CZuError err = WriteAtomically(FXPath::Join(dir, kSplitConfigFileName), range);
    return err.Push(FXLOC);
}

CZuError ReadSplitRange(const std::string& dir, int32_t& first, int32_t& last) {
    const std::string path = FXPath::Join(dir, kSplitConfigFileName);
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
        if (f.size() != 3 || !ParseNumber(f[0], number) || !ParseNumber(f[1], state) || !ParseNumber(f[2], offset) ||
            state > Failed)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "malformed collect status line [%s] in [%s]",
                                           line.c_str(), m_path.c_str());
        m_pieces[int32_t(number)] = {State(state), offset};
    }
    return {};
}

CZuError BackupCopyCollectStatus::IsToCopy(int32_t number, bool& toCopy, int64_t& offset) const {
    const auto it = m_pieces.find(number);
    toCopy = it == m_pieces.end() || it->second.first != Done;
    offset = it == m_pieces.end() ? 0 : it->second.second;
    return {};
}

BackupCopyCollectStatus::State BackupCopyCollectStatus::Get(int32_t number) const {
    const auto it = m_pieces.find(number);
    return it == m_pieces.end() ? ToCopy : it->second.first;
}

CZuError BackupCopyCollectStatus::Mark(int32_t number, State state, int64_t offset) {
    auto& piece = m_pieces[number];
    piece.first = state;
    if (offset >= 0) piece.second = offset;
    CZuError err = Save();
    return err.Push(FXLOC);
}

CZuError BackupCopyCollectStatus::Save() const {
    if (m_path.empty()) return {};
    std::string text;
    for (const auto& [number, piece] : m_pieces)
        text += FXString::Format("%d %d %lld\n", number, int(piece.first), (long long)piece.second);
    CZuError err = WriteAtomically(m_path, text);
    return err.Push(FXLOC);
}

}  // namespace MongoDbKax
