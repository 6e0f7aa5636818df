// Flat collect files, their splitter and their names.
#include "host/CollectFiles.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host/Files.h"
#include "host/LogWriter.h"

namespace {

bool IsDecimal(const std::string& text) {
    return !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

CZuError CollectFileNames::EncodeLine(const CollectItem& item, std::string& line) {
    if (item.name.empty() || item.name.find('\n') != std::string::npos || item.size < 0)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Item [%s] cannot be listed in a collect file",
                                       item.name.c_str());
    line = item.name + "|" + std::to_string(item.size) + "\n";
    return {};
}

bool CollectFileNames::DecodeLine(const std::string& raw, CollectItem& item) {
    std::string line = raw;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    const size_t bar = line.rfind('|');
    if (bar == std::string::npos || bar == 0) return false;
    const std::string size = line.substr(bar + 1);
    if (!IsDecimal(size)) return false;
    item.name = line.substr(0, bar);
    item.size = std::stoll(size);
    return true;
}

std::string CollectFileNames::DecodeName(const std::string& raw) {
    CollectItem item;
    return DecodeLine(raw, item) ? item.name : std::string();
}

CFlatCollectFile::~CFlatCollectFile() {
    if (m_file) std::fclose(m_file);
}

CZuError CFlatCollectFile::Open(const std::string& path, const std::string& mode) {
    if (m_file) Close();
    if (mode != "r" && mode != "w" && mode != "a")
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Unknown collect file mode [%s]", mode.c_str());
    m_file = std::fopen(path.c_str(), (mode + "e").c_str());
    if (!m_file) return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to open collect file [%s]", path.c_str());
    m_path = path;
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
    while ((c = std::fgetc(m_file)) != EOF) {
        line.push_back(char(c));
        if (c == '\n') break;
    }
    if (std::ferror(m_file)) return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to read [%s]", m_path.c_str());
    if (line.empty()) {
        end = true;
        return {};
    }
    ++m_lineNumber;
    if (line.back() != '\n') {
        ZULOG_ERROR("Ignoring the cut last line %llu [%s] of collect file [%s]", (unsigned long long)m_lineNumber,
                    line.c_str(), m_path.c_str());
        end = true;
        return {};
    }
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
    if (std::fwrite(line.data(), 1, line.size(), m_file) != line.size())
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to write collect file [%s]", m_path.c_str());
    return {};
}

CZuError CFlatCollectFile::Close() {
    if (!m_file) return {};
    CZuError err;
    if (m_writing && (std::fflush(m_file) != 0 || ::fsync(fileno(m_file)) != 0))
        err = FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to write collect file [%s]", m_path.c_str());
    if (std::fclose(m_file) != 0 && !err)
        err = FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to close collect file [%s]", m_path.c_str());
    m_file = nullptr;
    return err;
}

CCollectFileNameFactory::CCollectFileNameFactory(int backupLevel, std::string directory)
    : m_kind(backupLevel == 1 ? "Tot" : "Inc"), m_directory(std::move(directory)) {}

std::string CCollectFileNameFactory::CollectFilePath(int n) const {
    return FXPath::Join(m_directory, "Collect" + m_kind + std::to_string(n) + ".twf");
}

std::string CCollectFileNameFactory::PiecePath(int n, int piece) const {
    return CollectFilePath(n) + ".part" + std::to_string(piece);
}

bool CCollectFileNameFactory::DecodeNumber(const std::string& fileName, int& n) const {
    const std::string prefix = "Collect" + m_kind, suffix = ".twf";
    if (fileName.size() <= prefix.size() + suffix.size() || fileName.compare(0, prefix.size(), prefix) != 0 ||
        fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string digits = fileName.substr(prefix.size(), fileName.size() - prefix.size() - suffix.size());
    if (!IsDecimal(digits) || digits.size() > 9) return false;
    n = std::stoi(digits);
    return n > 0;
}

CCollectFileSplitter::CCollectFileSplitter(std::vector<Resource> resources,
                                           std::shared_ptr<CPostProcessingOptions> options,
                                           std::shared_ptr<CCollectFileNameFactory> names)
    : m_resources(std::move(resources)), m_options(std::move(options)), m_names(std::move(names)) {}

CZuError CCollectFileSplitter::Run() {
    m_pieces.clear();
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
        const size_t per = (items.size() + size_t(count) - 1) / size_t(count);
        int written = 0;
        for (int piece = 1; piece <= count; ++piece) {
            const size_t from = size_t(piece - 1) * per;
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

int CCollectFileSplitter::GetPieceCount(int number) const {
    for (const auto& [n, pieces] : m_pieces)
        if (n == number) return pieces;
    return 0;
}

CZuError ReadCollectFileItems(const CCollectFileNameFactory& names, int n, std::vector<CollectItem>& items) {
    items.clear();
    std::vector<std::string> paths;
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
