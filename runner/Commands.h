#pragma once
// The operator's commands of kaxrun. Each command documents itself (--help)
// and returns the process exit status: 0 success, 1 failure (one line on
// standard error says why), 2 a command line that cannot be used.
#include <string>
#include <vector>

#include "host/ZuError.h"
#include "runner/CommandLine.h"
#include "runner/PointInTime.h"

namespace Cli {

constexpr int kOk = 0, kFailed = 1, kUsage = 2;

struct Command {
    const char* name;    // the command words, e.g. "client register"
    const char* usage;   // synopsis after "kaxrun"
    const char* summary; // one line for the command list
    const char* details; // what it does and its options
    OptionSpec options;
    int (*run)(const CommandLine& line);
    bool needsStateRoot = true;
};

const std::vector<Command>& AllCommands();

// Prints "kaxrun: <message>" on standard error; returns kFailed.
int Fail(const std::string& message);
// The same for a value on the command line that cannot be used; returns kUsage.
int FailUsage(const std::string& message);

// Commands, by group.
int Init(const CommandLine& line);
int StateBackup(const CommandLine& line);
int ClientRegister(const CommandLine& line);
int ClientList(const CommandLine& line);
int InstanceRegister(const CommandLine& line);
int InstanceList(const CommandLine& line);
int SettingSet(const CommandLine& line);
int SettingUnset(const CommandLine& line);
int SettingList(const CommandLine& line);
int Run(const CommandLine& line);
int Restore(const CommandLine& line);
int Copy(const CommandLine& line);
int Jobs(const CommandLine& line);
int JobShow(const CommandLine& line);
int Topology(const CommandLine& line);
int Browse(const CommandLine& line);
int Status(const CommandLine& line);
int Index(const CommandLine& line);
int LogBackup(const CommandLine& line);
int GranularRestore(const CommandLine& line);
int OplogFind(const CommandLine& line);

// The --point-in-time of a restore verb: the restored state is the state
// just before it (entries at or after it are not applied); false with
// `error` one line for text PointInTime::Parse refuses.
bool ParsePointForRestore(const std::string& text, MongoDbKax::OplogPoint& point, std::string& error);

// The id of the registered instance named `name`; 0 when none has that name.
CZuError FindInstanceId(const std::string& name, uint64_t& id);

// The newest snapshot backup of `app` that completed (its participating
// nodes are recorded); error 1168 when there is none.
CZuError LastSnapshotJobOf(const std::string& app, int64_t& jobId);

// Every time printed carries its zone offset; one formatter for all commands.
using PointInTime::FormatTime;

// Runs the restore phase of `app` (with `line`'s --module, if any) on the
// options given as XML, passed through an owner-only file of the state root
// named "<prefix>.<pid>.xml" that is removed afterwards; the run's exit status.
int RunRestorePhase(const CommandLine& line, const std::string& app, const std::string& optionsXml,
                    const std::string& filePrefix, const std::string& verb);

} // namespace Cli
