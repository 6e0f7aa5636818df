/*
 * Two standalone path and file helpers: an ordering that puts paths with more "/" separators
 * first, and a line counter that reads the file as raw bytes in 64 KiB chunks.
 */
#include "access/MongoDbHelpers.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "host/LogWriter.h"

namespace MongoDbKax {

namespace {

size_t SeparatorCount(const std::string& path) {
    const size_t count = size_t(std::count(path.begin(), path.end(), '/'));
    // A trailing "/" counts as already present: "a/b" and "a/b/" both give 2, and "" gives 1.
    return path.empty() || path.back() != '/' ? count + 1 : count;
}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

} // namespace

bool CmpDelimiterCount(const std::string& pathA, const std::string& pathB) {
    return SeparatorCount(pathA) > SeparatorCount(pathB);
}

uint64_t CountLines(const std::string& filePath) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(filePath.c_str(), "rb"));
    if (!file) return 0;
    uint64_t lines = 0;
    char buffer[64 * 1024];
    size_t read = 0;
    // A read error ends the loop like end of file, and the lines counted so far are returned.
    while ((read = std::fread(buffer, 1, sizeof(buffer), file.get())) > 0)
        lines += uint64_t(std::count(buffer, buffer + read, '\n'));
    ZULOG(3, "Found [%llu] lines in [%s]", static_cast<unsigned long long>(lines), filePath.c_str());
    return lines;
}

} // namespace MongoDbKax
