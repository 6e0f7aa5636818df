#pragma once
// Collect files of a backup copy: one list of files per replica set and
// snapshot archive file ("CollectTot<n>.twf"), split into pieces for parallel
// streams ("CollectTot<n+1>.twf" ... "CollectTot<n+k>.twf", listed in the
// directory's split configuration file), and the status of every piece.
//
// Line format: the escaped path, then "|" and the size for a file with a
// known non-zero size. Escaping replaces "%", "|", CR and LF by "%" and two
// hex digits, so a name holding them survives the line format;
// DecodeCollectName undoes it and refuses a malformed escape.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "host/ZuError.h"

namespace MongoDbKax {

inline constexpr const char* kCollectFilePrefix = "CollectTot";
inline constexpr const char* kCollectFileExtension = ".twf";
inline constexpr const char* kSplitConfigFileName = "SplitCollect.cfg";

std::string EscapeCollectName(const std::string& name);
// Error 13 for a "%" not followed by two hex digits.
CZuError DecodeCollectName(const std::string& escaped, std::string& name);
std::string CollectFileName(int32_t number);

struct CollectLine {
    std::string name;  // escaped, as in the file
    uint64_t size = 0;
};
// Error 13 for a line whose size is not a number.
CZuError ParseCollectLine(const std::string& line, CollectLine& out);
// The lines of a collect file or piece, empty lines skipped.
CZuError ReadCollectFile(const std::string& path, std::vector<CollectLine>& lines);

// A collect file being written; lines reach the disk at Close.
class BackupCopyCollectFile {
public:
    CZuError Open(const std::string& dir, int32_t number);
    // `size` 0 writes the name alone.
    CZuError AddLine(const std::string& escapedName, uint64_t size);
    CZuError Close();
    int32_t Number() const { return m_number; }
    const std::string& Dir() const { return m_dir; }

private:
    std::string m_dir;
    int32_t m_number = 0;
    std::string m_text;
};

// Splits "CollectTot<number>.twf" of `dir` into at most `splitCount` pieces of
// about equal bytes, numbered from number + 1, and writes the split
// configuration file ("<first> - <last>", or "<first>" for one piece).
CZuError SplitCollectFile(const std::string& dir, int32_t number, int32_t splitCount, int32_t& pieces);
// The piece numbers listed in the split configuration file of `dir`.
CZuError ReadSplitRange(const std::string& dir, int32_t& first, int32_t& last);

// Per piece: to copy, handed out, done or failed, and the line from which to
// resume. Kept in a file so that a restarted job finds it.
class BackupCopyCollectStatus {
public:
    enum State { ToCopy = 0, Handed = 1, Done = 2, Failed = 3 };
    // Loads the status file of `dir` when there is one.
    CZuError Initialize(const std::string& dir);
    // Whether the piece still needs copying and from which line.
    CZuError IsToCopy(int32_t number, bool& toCopy, int64_t& offset) const;
    CZuError Mark(int32_t number, State state, int64_t offset = -1);
    State Get(int32_t number) const;

private:
    CZuError Save() const;
    std::string m_path;
    std::map<int32_t, std::pair<State, int64_t>> m_pieces;
};

}  // namespace MongoDbKax
