// Emptying a data directory: its links to other volumes, and links that
// would take far more than the data with them.
#include <gtest/gtest.h>
#include <unistd.h>

#include "host/Files.h"
#include "recovery/MongoDbConfFileContents.h"
#include "tests/support/TempStateRoot.h"

using namespace MongoDbKax;

namespace {

// Each test starts from a data directory holding a subdirectory, a file and two symlinks,
// "journal" to a directory and "lone" to a file, both pointing into a separate "vol" tree.
class DeleteContents : public StateRootTest {
protected:
    void SetUp() override { Build(); }
    // Removes both trees before recreating them, so a test can rebuild the layout on each pass of
    // a loop.
    void Build() {
        CZuDirectory::RemoveTree(root.File("data"));
        CZuDirectory::RemoveTree(root.File("vol"));
        data = root.File("data");
        volume = root.File("vol");
        CZuDirectory::Create(data + "/db1");
        FXFile::WriteAll(data + "/db1/c.kcol", "x");
        FXFile::WriteAll(data + "/storage.bson", "x");
        CZuDirectory::Create(volume + "/j");
        FXFile::WriteAll(volume + "/j/journal.1", "x");
        FXFile::WriteAll(volume + "/lone", "x");
        ASSERT_EQ(::symlink((volume + "/j").c_str(), (data + "/journal").c_str()), 0);
        ASSERT_EQ(::symlink((volume + "/lone").c_str(), (data + "/lone").c_str()), 0);
    }
    std::string data, volume;
};

// An empty path and "/" are both refused with code 13, while a directory that does not exist
// counts as already empty.
TEST_F(DeleteContents, RefusesRootAndEmptyAndAcceptsMissing) {
    for (const char* dir : {"", "/"}) {
        CZuError err = DeleteContentsOfDir(dir, true);
        ASSERT_TRUE(err.IsError()) << dir;
        EXPECT_EQ(err.GetErrorCode(), 13u);
    }
    EXPECT_FALSE(DeleteContentsOfDir(root.File("missing"), true).IsError());
}

// Under both settings the targets behind the links are deleted and the link to a file goes. The
// link to a directory is left in place only when removeLinks is false.
TEST_F(DeleteContents, LinksToOtherVolumesLoseTheirTargets) {
    for (bool removeLinks : {false, true}) {
        Build();
        ASSERT_FALSE(DeleteContentsOfDir(data, removeLinks).IsError());
        EXPECT_TRUE(FXFile::IsDirectory(data));
        EXPECT_FALSE(FXFile::Exists(data + "/db1"));
        EXPECT_FALSE(FXFile::Exists(data + "/storage.bson"));
        EXPECT_FALSE(FXFile::Exists(volume + "/j"));
        EXPECT_FALSE(FXFile::Exists(volume + "/lone"));
        EXPECT_FALSE(FXFile::IsSymlink(data + "/lone"));
        EXPECT_EQ(FXFile::IsSymlink(data + "/journal"), !removeLinks);
    }
}

// Links to "/", to the root above data and to data itself are each refused with code 13. The
// message names the link, and not one file is deleted; the old link is unlinked first because
// every pass reuses its path.
TEST_F(DeleteContents, RefusesLinksToRootOrToAnAncestorAndDeletesNothing) {
    for (const std::string& target : {std::string("/"), root.path, data}) {
        const std::string link = data + "/db1/evil";
        ::unlink(link.c_str());
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        CZuError err = DeleteContentsOfDir(data, true);
        ASSERT_TRUE(err.IsError()) << target;
        EXPECT_EQ(err.GetErrorCode(), 13u);
        EXPECT_NE(err.GetMessage().find("evil"), std::string::npos);
        EXPECT_TRUE(FXFile::Exists(data + "/storage.bson")) << target;
        EXPECT_TRUE(FXFile::Exists(data + "/db1/c.kcol")) << target;
        EXPECT_TRUE(FXFile::Exists(volume + "/j/journal.1")) << target;
    }
}

} // namespace
