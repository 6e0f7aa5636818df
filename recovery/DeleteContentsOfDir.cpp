// DeleteContentsOfDir: empties a data directory, links to other volumes included.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/Files.h"
#include "host/LogWriter.h"
#include "recovery/MongoDbConfFileContents.h"

namespace MongoDbKax {

namespace {

// Resolves every link and relative part through realpath; returns false on any failure and leaves
// resolved unchanged.
bool RealPath(const std::string& path, std::string& resolved) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return false;
    resolved = buffer;
    return true;
}

// Walks `dir` as the deletion will and refuses a link whose target is "/" or
// holds the directory being emptied: deleting that target would remove far
// more than the data (and the walk would loop). Checked before anything is
// deleted, so a refusal leaves the directory as it was.
CZuError CheckLinks(const std::string& dir, const std::string& protectedDir, int depth) {
    // Trees more than 64 levels deep are refused outright, which also bounds the recursion when
    // links form a cycle.
    if (depth > 64)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData,
                                       "Directory [%s] is nested too deeply to be emptied safely", dir.c_str());
    DIR* listing = ::opendir(dir.c_str());
    // An unreadable directory is not a refusal here; DeleteWalk reports it when it gets there.
    if (!listing) return {};
    CZuError result;
    while (dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = FXPath::Join(dir, name);
        struct stat info;
        // stat follows links, so info describes the target; an entry that fails stat, such as a
        // dangling link, is passed over.
        if (::stat(path.c_str(), &info) != 0) continue;
        if (FXFile::IsSymlink(path)) {
            std::string target;
            // Example: while emptying /data/db, a link inside it that resolves to /data, which
            // holds /data/db, refuses the whole call before anything is deleted.
            if (RealPath(path, target) && (target == "/" || FXPath::IsAncestorOrSame(target, protectedDir))) {
                result = FXErrorUtil::ErrorWin32(
                    FXLOC, ZuCode::InvalidData,
                    "Refusing to delete contents of [%s]: link [%s] points to [%s], which holds "
                    "the directory being emptied",
                    protectedDir.c_str(), path.c_str(), target.c_str());
                break;
            }
        }
        // A link to a directory is descended like a real directory, matching what DeleteWalk will
        // do.
        if (S_ISDIR(info.st_mode)) {
            result = CheckLinks(path, protectedDir, depth + 1);
            if (result) break;
        }
    }
    ::closedir(listing);
    return result;
}

CZuError DeleteWalk(const std::string& dir, bool removeDirectoryLinks) {
    // Deletes depth-first: each subdirectory is emptied before it is removed, and the first
    // failure stops the walk, with whatever was already deleted staying gone.
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) {
        const int e = errno;
        // A missing directory means there is nothing to delete, so it counts as success.
        if (e == ENOENT) {
            ZULOG_NORMAL("Failed to open directory [%s] error [%ld] [%s]", dir.c_str(), long(e), std::strerror(e));
            ZULOG_NORMAL("Returning success, as no files are found");
            return {};
        }
        return FXErrorUtil::ErrorErrNo(FXLOC, e, "Failed to open directory [%s]", dir.c_str());
    }
    CZuError result;
    while (dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = FXPath::Join(dir, name);
        struct stat info;
        // Entries that fail stat are logged and left in place while the walk goes on.
        if (::stat(path.c_str(), &info) != 0) {
            ZULOG_ERROR("Failed to stat entry [%s], error=[%d]", path.c_str(), errno);
            continue;
        }
        const bool isLink = FXFile::IsSymlink(path);
        // Because stat follows links, this branch takes both real directories and links to
        // directories; the recursion goes through the link path and so empties the target.
        if (S_ISDIR(info.st_mode)) {
            if (CZuError err = DeleteWalk(path, removeDirectoryLinks)) {
                ZULOG_ERROR("Failed to delete contents of directory [%s]", path.c_str());
                result = err.Push(FXLOC);
                break;
            }
            // For a directory link, the now-empty target directory is removed, and the link itself
            // only when removeDirectoryLinks is set; otherwise the link stays behind, pointing at
            // nothing.
            if (isLink) {
                std::string target;
                if (!RealPath(path, target)) {
                    result = FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InternalFailure,
                                                     "Failed to resolve symbolic link [%s]", path.c_str());
                    break;
                }
                ZULOG_NORMAL("Deleting [%s]", target.c_str());
                if (::rmdir(target.c_str()) != 0) {
                    result =
                        FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InternalFailure,
                                                "Failed to remove directory [%s], error [%d]", target.c_str(), errno);
                    break;
                }
                if (removeDirectoryLinks) {
                    ZULOG_NORMAL("Deleting [%s]", path.c_str());
                    if (::unlink(path.c_str()) != 0) {
                        result = FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InternalFailure,
                                                         "Failed to remove [%s], error [%d]", path.c_str(), errno);
                        break;
                    }
                }
            } else {
                ZULOG_NORMAL("Deleting [%s]", path.c_str());
                if (::rmdir(path.c_str()) != 0) {
                    result =
                        FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InternalFailure,
                                                "Failed to remove directory [%s], error [%d]", path.c_str(), errno);
                    break;
                }
            }
            // Skips the file handling below, which would unlink the path a second time.
            continue;
        }
        // For a file link, the target file is deleted first and the link itself just below.
        if (isLink) {
            std::string target;
            if (!RealPath(path, target)) {
                result = FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InternalFailure, "Failed to resolve symbolic link [%s]",
                                                 path.c_str());
                break;
            }
            ZULOG_NORMAL("Deleting [%s]", target.c_str());
            if (::unlink(target.c_str()) != 0) {
                result = FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InternalFailure,
                                                 "Failed to remove file [%s], error [%d]", target.c_str(), errno);
                break;
            }
        }
        // Reached for every entry that is not a directory, links included.
        ZULOG_NORMAL("Deleting [%s]", path.c_str());
        if (::unlink(path.c_str()) != 0) {
            result = FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InternalFailure, "Failed to remove file [%s], error [%d]",
                                             path.c_str(), errno);
            break;
        }
    }
    ::closedir(listing);
    return result;
}

} // namespace

CZuError DeleteContentsOfDir(const std::string& dir, bool removeDirectoryLinks) {
    // The text check catches empty and "/"; the resolved check below catches paths such as
    // "/tmp/.." that name the root only once resolved.
    if (dir.empty() || dir == "/")
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "Invalid input. Cannot delete contents of [%s]",
                                       dir.c_str());
    ZULOG_NORMAL("Deleting contents of directory: [%s]", dir.c_str());
    std::string resolved;
    // If dir can't be resolved, for example because it doesn't exist, the link check is skipped
    // and DeleteWalk decides the outcome.
    if (RealPath(dir, resolved)) {
        if (resolved == "/")
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "Invalid input. Cannot delete contents of [%s]",
                                           dir.c_str());
        // CheckLinks walks dir as given but compares link targets against the resolved form,
        // because targets also come from realpath.
        if (CZuError err = CheckLinks(dir, resolved, 0)) return err.Push(FXLOC);
    }
    CZuError err = DeleteWalk(dir, removeDirectoryLinks);
    return err.Push(FXLOC);
}

} // namespace MongoDbKax
