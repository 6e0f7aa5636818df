// kaxrun init
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "host/Files.h"
#include "host/Platform.h"
#include "platform/StateDb.h"
#include "runner/Commands.h"
#include "runner/ErrorText.h"

namespace Cli {

// Creates the state root, and restricts it to its owner only when the state database did not exist
// before. It then opens or creates the database, initialises the process and makes the "clients"
// directory. Running it again reports that the root is already initialised.
int Init(const CommandLine&) {
    std::string root = TWPI_PlatformBase::GetStateRoot();
    // Checked before anything is created, so both the chmod and the message reflect the state
    // before this run.
    bool existed = FXFile::Exists(StateDb::GetPath());
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return Fail("cannot create the state root " + root + ": " + ec.message());
    if (!existed && chmod(root.c_str(), 0700) != 0)
        return Fail("cannot restrict the state root " + root + " to its owner");
    // An existing database is opened, never replaced: a damaged one is refused.
    StateDb* db = nullptr;
    if (CZuError err = StateDb::Create(db)) return Fail(ErrorText(err));
    if (CZuError err = TWPI_PlatformBase::InitProcess("kaxrun")) return Fail(ErrorText(err));
    if (CZuError err = CZuDirectory::Create(FXPath::Join(root, "clients"))) return Fail(ErrorText(err));
    std::printf(existed ? "State root %s is already initialised\n" : "Initialised state root %s\n", root.c_str());
    return kOk;
}

int StateBackup(const CommandLine& line) {
    std::string target = line.Positionals()[0];
    std::error_code ec;
    // The target is made absolute and normalised against the current directory; for example,
    // "./b/../x.db" run from /srv becomes "/srv/x.db". If that fails, the text is used as typed.
    std::filesystem::path absolute = std::filesystem::absolute(target, ec);
    if (!ec) target = absolute.lexically_normal().string();
    StateDb* db = nullptr;
    if (CZuError err = StateDb::Get(db)) return Fail(ErrorText(err));
    if (CZuError err = db->BackupTo(target)) return Fail(ErrorText(err));
    std::printf("Copied the state database to %s\n", target.c_str());
    return kOk;
}

} // namespace Cli
