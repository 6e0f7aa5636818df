#pragma once
// How a backup copy groups its collect files (the platform's flat collect
// files and file names): one collect file per replica set and snapshot
// archive file, numbered n, cut into pieces that are collect files of their
// own, numbered n + 1 ... n + k, so that each piece is one task any stream
// can take. The split configuration file of the directory lists the piece
// numbers ("<first> - <last>", or "<first>" for one piece). The status file
// keeps, per piece, whether it is still to copy, handed out, done or failed
// and the restart offset its node reported.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/CollectFiles.h"
#include "host/ZuError.h"

namespace MongoDbKax {

inline constexpr const char* kSplitConfigFileName = "SplitCollect.cfg";

// A collect file being written.
class BackupCopyCollectFile {
public:
    CZuError Open(const std::string& dir, int backupLevel, int32_t number);
    // Error 22 for a name that no collect line can hold (a line break).
    CZuError Add(const std::string& name, int64_t size);
    CZuError Close();
    int32_t Number() const { return m_number; }
    const std::string& Dir() const { return m_dir; }
    int BackupLevel() const { return m_level; }

private:
    std::string m_dir;
    int m_level = 1;
    int32_t m_number = 0;
    std::shared_ptr<CFlatCollectFile> m_file;
};

// Cuts collect file `number` of `dir` into at most `splitCount` pieces of
// about equal bytes (a whole-file line is never cut; the extent lines of a
// large file may land in different pieces), numbered from number + 1, and
// writes the split configuration file last, so that its presence means the
// pieces are complete.
CZuError SplitCollectFile(const std::string& dir, int backupLevel, int32_t number, int32_t splitCount, int32_t& pieces);
// The piece numbers listed in the split configuration file of `dir`.
CZuError ReadSplitRange(const std::string& dir, int32_t& first, int32_t& last);

class BackupCopyCollectStatus {
public:
    enum State { ToCopy = 0, Handed = 1, Done = 2, Failed = 3 };
    // Loads the status file of `dir` when there is one.
    CZuError Initialize(const std::string& dir);
    // Whether the piece still needs copying and its restart offset (-1 = from
    // the start).
    CZuError IsToCopy(int32_t number, bool& toCopy, int64_t& offset) const;
    // `offset` < -1 keeps the recorded offset.
    CZuError Mark(int32_t number, State state, int64_t offset = -2);
    State Get(int32_t number) const;

private:
    CZuError Save() const;
    std::string m_path;
    std::map<int32_t, std::pair<State, int64_t>> m_pieces;
};

} // namespace MongoDbKax
