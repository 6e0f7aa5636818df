#pragma once
// The file-system restore's data placement: restore map files that redirect
// backed-up paths to destination paths, and the restore of one indexed item's
// bytes to a path on this machine.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/Indexing.h"
#include "host/ZuError.h"

// Where an archive file's bytes are kept.
namespace RESTORE_AFILE_TYPES {
constexpr uint16_t SNAP = 1; // snapshot data: a path under the snapshot store
constexpr uint16_t TAPE = 2; // backup media
// The item flag that carries the type; absent means TAPE.
inline constexpr const char* KEY_NAME = "afileType";
// 0 for a text that names neither.
uint16_t FromText(const std::string& text);
} // namespace RESTORE_AFILE_TYPES

// A restore map file: lines "<source>","<destination>". A source path maps
// the path itself and everything below it; when several sources cover a path
// the longest one wins, so a journal directory mapped apart from its dbPath
// goes to its own destination whatever the line order.
class CRestoreMapFile {
public:
    // Error 13 naming the line for a line that is not two double-quoted paths
    // separated by a comma, or a source that is not absolute.
    static CZuError Parse(const std::string& text, CRestoreMapFile& out);
    static CZuError Load(const std::string& path, CRestoreMapFile& out);

    // False when no source covers `path`.
    bool Map(const std::string& path, std::string& destination) const;
    const std::vector<std::pair<std::string, std::string>>& Lines() const { return m_lines; }

private:
    std::vector<std::pair<std::string, std::string>> m_lines; // normalised
};

class CRestoreFiles {
public:
    // Writes the bytes of `item` to `destination` (parents created, the file
    // replaced whole or not at all). A directory item creates the directory.
    // SNAP reads the snapshot copy named by the item's source path; TAPE is
    // read from backup media and refused (13) when its checksum does not
    // match, before anything appears at the destination.
    // Error 1168 when the stored bytes are gone, 50 for a type this platform
    // cannot read.
    static CZuError RestoreItem(const CIndexBrowseItem& item, const std::string& destination);
};
