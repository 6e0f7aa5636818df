#pragma once
// Collect files: the lists of items a multi-node backup stores, one item a
// line "<name>|<size>\n". Flat files are read and written here only; a
// splitter cuts a numbered collect file into pieces for the streams, and a
// file-name factory names the pieces, so writers and readers agree.
//
// A name may hold any character but a line break: the size is the text
// after the last "|", so a "|" inside a name is kept.
//
// Extent lines: a file larger than the largest single piece is listed as
// several lines, one per byte range, "<name>|<file size>|<offset>+<length>\n",
// in file order. The last field of a whole-file line is always a plain
// decimal and that of an extent line never is, so the two never read as each
// other whatever the name holds; a reader that predates extents refuses an
// extent line (error 13) instead of taking it for a file.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/ZuError.h"

struct CollectItem {
    std::string name; // decoded: the item's source path
    int64_t size = 0; // of the whole file, also for an extent
    // The byte range of an extent line; -1 for a whole file.
    int64_t extentOffset = -1;
    int64_t extentLength = -1;

    bool IsExtent() const { return extentOffset >= 0; }
    // Bytes this line stands for: the extent's, else the file's.
    int64_t Bytes() const { return IsExtent() ? extentLength : size; }
};

class CollectFileNames {
public:
    // "<name>|<size>\n", or the extent form; error 22 for a name holding a
    // line break or an extent that is empty or reaches past the file's end.
    static CZuError EncodeLine(const CollectItem& item, std::string& line);
    // A line with or without its line break; false when it has no "|", an
    // empty name, or a size that is not a whole non-negative decimal, or an
    // extent that is empty or reaches past the file's end.
    static bool DecodeLine(const std::string& line, CollectItem& item);
    // The item name of an encoded line (its text before the last "|"), ""
    // when it has none.
    static std::string DecodeName(const std::string& line);
};

// One flat collect file, read or written item by item (one thread).
class CFlatCollectFile {
public:
    CFlatCollectFile() = default;
    ~CFlatCollectFile();
    CFlatCollectFile(const CFlatCollectFile&) = delete;
    CFlatCollectFile& operator=(const CFlatCollectFile&) = delete;

    // mode "r" read, "w" create or truncate, "a" append.
    CZuError Open(const std::string& path, const std::string& mode);
    // The next item; `end` at the end of the file. A line that does not
    // decode is error 13 naming the file and the line number; a last line
    // without its line break is one a writer was cut off in and ends the file.
    CZuError ReadNext(CollectItem& item, bool& end);
    CZuError Add(const CollectItem& item);
    // Flushes and syncs what was written; safe to call twice.
    CZuError Close();

    const std::string& GetPath() const { return m_path; }
    // Items the owner counts as processed (the splitter's input size).
    uint64_t GetProcessedItemCount() const { return m_processed; }
    void SetProcessedItemCount(uint64_t count) { m_processed = count; }

private:
    std::string m_path;
    std::FILE* m_file = nullptr;
    bool m_writing = false;
    uint64_t m_lineNumber = 0;
    uint64_t m_processed = 0;
};

// Names the files of a backup's collect files: numbered collect files and
// their split pieces, all in one directory.
class CCollectFileNameFactory {
public:
    // "Collect{Tot|Inc}<n>.twf" with "Tot" for backup level 1, else "Inc".
    CCollectFileNameFactory(int backupLevel, std::string directory);
    virtual ~CCollectFileNameFactory() = default;
    // Full path of numbered collect file `n`.
    virtual std::string CollectFilePath(int n) const;
    // Full path of piece `piece` (1-based) of collect file `n`:
    // "<collect file name>.part<piece>", so a listing of "Collect*.twf"
    // never counts pieces as collect files.
    virtual std::string PiecePath(int n, int piece) const;
    // The number of a collect file name ("CollectInc12.twf" -> 12); false
    // when the name is not one of this level's.
    bool DecodeNumber(const std::string& fileName, int& n) const;

private:
    std::string m_kind;
    std::string m_directory;
};

class CPostProcessingOptions {
public:
    virtual ~CPostProcessingOptions() = default;
    // Pieces per collect file (at least 1).
    virtual int GetCollectFileSplitCount() const { return m_splitCount; }
    virtual void SetCollectFileSplitCount(int count) { m_splitCount = count; }

private:
    int m_splitCount = 1;
};

// Cuts numbered collect files into pieces: each piece holds a consecutive
// run of items, in order, so item k of the collect file is item k of the
// pieces read one after the other. Pieces are written whole and synced;
// old pieces of the same numbers are replaced.
class CCollectFileSplitter {
public:
    struct Resource {
        int number = 0;
        std::shared_ptr<CFlatCollectFile> file; // opened "r"
    };
    CCollectFileSplitter(std::vector<Resource> resources, std::shared_ptr<CPostProcessingOptions> options,
                         std::shared_ptr<CCollectFileNameFactory> names);
    CZuError Run();
    // Pieces written per collect file number, after Run.
    int GetPieceCount(int number) const;

private:
    std::vector<Resource> m_resources;
    std::shared_ptr<CPostProcessingOptions> m_options;
    std::shared_ptr<CCollectFileNameFactory> m_names;
    std::vector<std::pair<int, int>> m_pieces;
};

// Whether and how large files are listed in extents. Read from the
// platform's settings (section FileSystemAgent), each absent one keeping its
// default:
//   bEnableFileExtents      (true)       list large files in extents, so that
//       one large file spreads over several pieces and streams instead of
//       keeping one stream busy alone; false keeps one line per file.
//   nFileExtentSizeBytes    (4194304)    bytes per extent (the last may be
//       shorter). Smaller extents spread a file more evenly but cost one
//       media item and one index row each; at least 4096.
//   nLargestSinglePieceBytes (536870912) a file up to this size stays one
//       line; at least the extent size.
struct CExtentSettings {
    bool enabled = true;
    uint64_t extentSize = 4194304;
    uint64_t largestSinglePiece = 536870912;

    // Error 22 naming the setting when a present value is out of range; the
    // output is then left unchanged.
    static CZuError Read(CExtentSettings& settings);
};

// The platform's extent processing of a flat collect file.
class CExtentCollectFile {
public:
    // Rewrites the collect file at `path` so that every whole-file line of a
    // file larger than `largestSinglePiece` becomes its extent lines of
    // `extentSize` bytes (the last one shorter when the size is no multiple);
    // every other line is kept exactly, so a file processed twice does not
    // change. The new file replaces the old one only once it is complete and
    // synced. `extentLines` counts the extent lines written.
    static CZuError Process(const std::string& path, uint64_t extentSize, uint64_t largestSinglePiece,
                            uint64_t& extentLines);
};

// Reads the items of collect file `n` from its pieces in order (pieces 1,
// 2, ... while they exist; the collect file itself when it has none).
CZuError ReadCollectFileItems(const CCollectFileNameFactory& names, int n, std::vector<CollectItem>& items);
