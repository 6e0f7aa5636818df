/*
 * Directory helpers over POSIX calls and std::filesystem, each returning a CZuError: recursive
 * creation, sorted and optionally glob-filtered listing, deletion of matching non-directory
 * entries, and removal of a tree or an empty directory. DeleteByPattern works on List's filtered,
 * sorted names.
 */
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "host/Files.h"

CZuError CZuDirectory::Create(const std::string& path, unsigned mode) {
    if (path.empty()) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "empty directory path");
    // An existing directory is success, so the recursion stops at the first ancestor that exists.
    if (FXFile::IsDirectory(path)) return CZuError::Success();
    std::string parent = FXPath::Parent(path);
    // A parent equal to the path means nothing above it can be created, which ends the recursion.
    if (parent != path) {
        CZuError err = Create(parent, mode);
        if (err) return err.Push(FXLOC);
    }
    // EEXIST is accepted only if a directory is now there, for example one created by another
    // process in between; an existing plain file still fails.
    if (::mkdir(path.c_str(), mode) != 0 && !(errno == EEXIST && FXFile::IsDirectory(path)))
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot create directory [%s]", path.c_str());
    return CZuError::Success();
}

CZuError CZuDirectory::List(const std::string& dir, std::vector<std::string>& names, const std::string& pattern) {
    names.clear();
    DIR* handle = ::opendir(dir.c_str());
    if (!handle) return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot list directory [%s]", dir.c_str());
    while (struct dirent* entry = ::readdir(handle)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // fnmatch with flags 0 lets wildcards match a leading dot; an empty pattern keeps every
        // entry.
        if (!pattern.empty() && ::fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
        names.push_back(std::move(name));
    }
    ::closedir(handle);
    // readdir order is unspecified, so sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return CZuError::Success();
}

CZuError CZuDirectory::DeleteByPattern(const std::string& dir, const std::string& pattern, int* deleted) {
    if (deleted) *deleted = 0;
    std::vector<std::string> names;
    CZuError err = List(dir, names, pattern);
    if (err) return err.Push(FXLOC);
    for (const std::string& name : names) {
        std::string path = FXPath::Join(dir, name);
        struct stat st;
        // lstat means a symlink is removed itself rather than followed; directories and entries
        // that cannot be stat'ed are skipped.
        if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        // An entry already gone (ENOENT) is not an error and is still counted as deleted.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot delete [%s]", path.c_str());
        if (deleted) ++*deleted;
    }
    return CZuError::Success();
}

CZuError CZuDirectory::RemoveTree(const std::string& path) {
    std::error_code ec;
    // remove_all on a path that does not exist reports no error, so that case is success.
    std::filesystem::remove_all(path, ec);
    if (ec) return FXErrorUtil::ErrorErrNo(FXLOC, ec.value(), "cannot remove [%s]", path.c_str());
    return CZuError::Success();
}

CZuError CZuDirectory::RemoveEmpty(const std::string& path) {
    if (::rmdir(path.c_str()) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot remove directory [%s]", path.c_str());
    return CZuError::Success();
}
