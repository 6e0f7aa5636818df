/*
 * Holds the table of kaxrun's operator commands and the two error helpers that commands return
 * through. Each entry pairs a command's words, usage, one-line summary and help text with its
 * option specification and the function that runs it. AllCommands hands out the one table, built
 * on first use. A command ends with the exit status its help text promises, through Fail (1) or
 * FailUsage (2) or by returning a status itself. Only init runs without a state root; every other
 * entry leaves needsStateRoot at its default of true.
 */
#include <cstdio>

#include "runner/Commands.h"

namespace Cli {

// Returns the same table on every call, so a caller may keep the reference, or pointers to its
// entries, for as long as the program runs. As the usages pair them, each entry's OptionSpec lists
// the options that take a value, then the options that stand alone as flags, then the fewest and
// the most positional words the command accepts. Its last value is set only for run, the one
// command whose usage passes arguments after "--" on to the phase.
const std::vector<Command>& AllCommands() {
    // A function-local static, so the vector is built once, on the first call, and the language
    // guards that first build against concurrent callers. The const char* members point at string
    // literals, which live for the whole program. Worked example for the positional range of
    // setting set (2 to 3): "setting set Kestrix bEnableMongoOpLogDumps false" gives three words,
    // the most allowed. A p setting leaves VALUE out and gives two, the fewest. Status takes 0 or
    // 1 (an optional APPLICATION); restore, copy and browse take none.
    static const std::vector<Command> commands = {
        {"init",
         "init",
         "Create a state root",
         "Creates the state root (the directory named by --root) with its database and\n"
         "directories, readable by its owner only. Running it on an existing state root\n"
         "changes nothing.",
         {{}, {}, 0, 0, false},
         Init,
         false},
        {"state backup",
         "state backup FILE",
         "Write a consistent copy of the state database",
         "Copies the state database, with what its write-ahead log holds, to FILE (a new\n"
         "file, readable by its owner only) while jobs may keep running. Back up this\n"
         "copy (and keys/): copying state.db by hand while it is written gives a copy\n"
         "that misses or mixes records. To restore: put the copy in place as state.db in\n"
         "a root with no state.db-wal or state.db-shm beside it.",
         {{}, {}, 1, 1, false},
         StateBackup},
        {"client register",
         "client register NAME [--host ADDRESS] [--ip ADDRESS]...",
         "Register a client (a machine identity) or change one",
         "Each client acts as a machine of its own on this host: it gets an id, a network\n"
         "host name that is a loopback address of its own, and its own directories under\n"
         "clients/NAME in the state root.\n"
         "  --host ADDRESS   network host name (default: the next free 127.0.10.x;\n"
         "                   kept when the client is registered again)\n"
         "  --ip ADDRESS     an address the client is reachable at (repeatable;\n"
         "                   default: the host address)",
         {{"host", "ip"}, {}, 1, 1, false},
         ClientRegister},
        {"client list",
         "client list",
         "List the registered clients",
         "Shows id, name, host and addresses.",
         {{}, {}, 0, 0, false},
         ClientList},
        {"instance register",
         "instance register NAME --client CLIENT [--port PORT] [--host HOST] [--user USER]\n"
         "                  [--bin-path DIR] [--os-user USER] [--app MARLEX:APP]...\n"
         "                  [--data-access HOST:PORT]...",
         "Register a MongoDB instance and its console configuration",
         "Registers (or replaces) a MongoDB deployment reached at its master node.\n"
         "  --client CLIENT     the client of the master node; jobs of the instance run there\n"
         "  --port PORT         the master node's port (default 27017)\n"
         "  --host HOST         the master node's host (default: the client's host)\n"
         "  --user USER         the database user; its password is asked for without echo\n"
         "                      (read from standard input when that is not a terminal)\n"
         "                      and stored encrypted\n"
         "  --bin-path DIR      directory of the MongoDB tools on the nodes\n"
         "  --os-user USER      the operating-system user that owns the servers\n"
         "  --app MARLEX:APP    an application (subclient) of the instance (repeatable)\n"
         "  --data-access H:P   a member chosen to back its replica set up from (repeatable)",
         {{"client", "port", "host", "user", "bin-path", "os-user", "app", "data-access"}, {}, 1, 1, false},
         InstanceRegister},
        {"instance list",
         "instance list",
         "List the registered MongoDB instances",
         "Shows each instance with its master node, user, applications and data access\n"
         "nodes. Passwords are never shown.",
         {{}, {}, 0, 0, false},
         InstanceList},
        {"topology",
         "topology INSTANCE",
         "Show the deployment of a registered instance",
         "Discovers the instance from its master node, as the console browses it, and\n"
         "shows one row per process: replica set, role, state, member, health, data path,\n"
         "bound addresses, journal and owning client. Nothing is saved.",
         {{}, {}, 1, 1, false},
         Topology},
        {"browse",
         "browse --client CLIENT [--port PORT] [--host HOST] [--bin-path DIR] [--user USER]\n"
         "       [--instance INSTANCE] [--module FILE] [--xml] [--data-access HOST:PORT]...",
         "Discover the deployment behind a master node, as the console does",
         "Asks the agent module's browse to discover what runs behind HOST:PORT (replica\n"
         "sets, members, roles, data paths) and shows it as a table. Nothing is saved,\n"
         "except the members chosen with --data-access.\n"
         "  --client CLIENT     the client of the master node\n"
         "  --port PORT         the master node's port (default 27017)\n"
         "  --host HOST         the master node's host (default: the client's host)\n"
         "  --bin-path DIR      directory of the MongoDB tools on the master node\n"
         "  --user USER         the database user; its password is asked for without echo\n"
         "                      (read from standard input when that is not a terminal)\n"
         "  --instance NAME     a registered instance: its settings, master node, tool\n"
         "                      directory and stored credentials are the defaults\n"
         "  --module FILE       the agent module (default: KAX_MODULE, else\n"
         "                      libmongodbagent.so next to kaxrun)\n"
         "  --xml               print the browse response and generic response as XML\n"
         "  --data-access H:P   save this member as the one to back its replica set up\n"
         "                      from (repeatable; needs --instance)\n"
         "Exit status 0 when a deployment was found, 1 otherwise (the console's reason on\n"
         "standard error: wrong tool directory, failed authentication, nothing listening).",
         {{"client", "port", "host", "bin-path", "user", "instance", "module", "data-access"}, {"xml"}, 0, 0, false},
         Browse},
        {"status",
         "status [APPLICATION]",
         "Show to which points in time an application can be restored",
         "For APPLICATION (MARLEX:APP), or every registered application: the snapshot\n"
         "backups with their time and size and whether a copy is on media, the\n"
         "restorable range from the oldest snapshot to the last stored oplog point of\n"
         "every replica set, and each gap in the stored oplog chain with the replica set\n"
         "it affects. Then, from the deployment and the nodes: the members left\n"
         "fsync-locked (by a backup that ended without unlocking them; writes to them\n"
         "wait), and with --check-nodes, for every node of the last snapshot backup the\n"
         "node check of the oplog backups, which runs a dump pass on a node not yet due.\n"
         "  --check-nodes        ask every node of the last snapshot backup whether it is due\n"
         "  --due-dumps N        a node is due once N dumps wait (default 10; 0 = not by count)\n"
         "  --due-space PERCENT  a node with dumps is due once its staging disk is this\n"
         "                       full (default 0 = not by space)\n"
         "  --index-only         show only what the backup index says; ask no server or node\n"
         "Exit status 0 when nothing needs attention, 3 when a gap or a locked member was\n"
         "found, 1 when the status could not be read (also when the deployment did not\n"
         "answer the lock question).",
         {{"due-dumps", "due-space"}, {"index-only", "check-nodes"}, 0, 1, false},
         Status},
        {"setting set",
         "setting set [--client CLIENT] SECTION NAME [VALUE]",
         "Set an additional setting",
         "Stores a setting for the whole machine, or for one client with --client.\n"
         "Names carry their type: b boolean, n number, s string, p password. A p setting\n"
         "takes no VALUE on the command line: it is asked for without echo and stored\n"
         "encrypted. Example: kaxrun setting set Kestrix bEnableMongoOpLogDumps false",
         {{"client"}, {}, 2, 3, false},
         SettingSet},
        {"setting unset",
         "setting unset [--client CLIENT] SECTION NAME",
         "Remove an additional setting",
         "Removes a stored setting; the default applies again.",
         {{"client"}, {}, 2, 2, false},
         SettingUnset},
        {"setting list",
         "setting list",
         "List the stored additional settings",
         "Shows every stored setting; password settings show as (protected).",
         {{}, {}, 0, 0, false},
         SettingList},
        {"run",
         "run PHASE [--job JOB] [--client CLIENT] [--app MARLEX:APP] [--module FILE]\n"
         "    [--options FILE] [-- ARGUMENT...]",
         "Run a job phase (and the phases that follow it)",
         "Runs phase PHASE (backup, restore, postop, ...) of a new job, or of job JOB,\n"
         "on the coordinating client, with a node process for every node the phase uses.\n"
         "Arguments after \"--\" go to the phase (for example: -- -log -t 2).\n"
         "  --client CLIENT    the coordinating client (default: the master node client of\n"
         "                     the application's instance)\n"
         "  --app MARLEX:APP   the application the job protects\n"
         "  --module FILE      the agent module (default: KAX_MODULE, else\n"
         "                     libmongodbagent.so next to kaxrun)\n"
         "  --options FILE     the job's options message (XML), e.g. of a restore\n"
         "The exit status is 0 when the job completed (also with errors), 1 when it failed.",
         {{"job", "client", "app", "module", "options"}, {}, 1, 1, true},
         Run},
        {"restore",
         "restore --app MARLEX:APP [--from-job JOB] [--in-place] [--to-instance NAME]\n"
         "        [--member RS=CLIENT,HOST:PORT,DIR[,NEW_NAME]]... [--restore-only] [--shutdown]\n"
         "        [--point-in-time T] [--staging DIR] [--module FILE]",
         "Restore a MongoDB application from a snapshot backup",
         "Places the data files of a snapshot backup on the destination members and, unless\n"
         "--restore-only, starts and rebuilds the replica sets, replaying the stored oplog\n"
         "dumps up to --point-in-time when one is given.\n"
         "  --app MARLEX:APP     the application whose backup is restored\n"
         "  --from-job JOB       the snapshot backup job (default: the latest one, or the\n"
         "                       latest before --point-in-time)\n"
         "  --in-place           back onto the members the backup was taken from and the\n"
         "                       other members of their replica sets\n"
         "  --to-instance NAME   the registered instance restored onto (default: the source)\n"
         "  --member RS=CLIENT,HOST:PORT,DIR[,NEW_NAME]\n"
         "                       a member that receives replica set RS: its client, its\n"
         "                       host and port, its data directory and, to run it under\n"
         "                       another replica set name, that name (repeatable; at least\n"
         "                       one per replica set when not --in-place)\n"
         "  --restore-only       place the files and start nothing\n"
         "  --shutdown           stop MongoDB and empty the data directories on the\n"
         "                       destination first\n"
         "  --point-in-time T    the state just before T: oplog entries at or after T are\n"
         "                       not applied. T is local \"YYYY-MM-DD HH:MM:SS\", the same\n"
         "                       with Z or an offset (\"2026-12-13T07:04:21+01:00\"),\n"
         "                       seconds since the epoch, or SECONDS:INCREMENT (an oplog\n"
         "                       timestamp, see oplog find); reached by the stored oplog\n"
         "                       (see status), not in the future. A local time\n"
         "                       that daylight saving repeats or skips needs an offset.\n"
         "  --staging DIR        where the nodes put restored oplog dumps\n"
         "The exit status is 0 when the job completed (also with errors), 1 when it failed,\n"
         "2 for a command line that cannot be used (a point in time refused, with nothing\n"
         "started).",
         {{"app", "from-job", "to-instance", "member", "point-in-time", "staging", "module"},
          {"in-place", "restore-only", "shutdown"},
          0,
          0,
          false},
         Restore},
        {"granular-restore",
         "granular-restore --app MARLEX:APP --item DB[.COLLECTION][=NEW_NAME]... [--overwrite]\n"
         "        [--to-instance NAME] [--point-in-time T] [--keep-staging]\n"
         "        [--module FILE]",
         "Restore chosen databases or collections into a running deployment",
         "Exposes the snapshot backup's files through the data mover's share, starts a\n"
         "staging instance on them, replays the stored oplog dumps up to --point-in-time,\n"
         "and dumps each item from it into the destination, which keeps running.\n"
         "  --app MARLEX:APP       the application whose backup is restored\n"
         "  --item DB[.COLL][=NEW] a database or collection; =NEW restores it under the new\n"
         "                         name next to the live one (repeatable)\n"
         "  --overwrite            drop and replace existing items of the same name\n"
         "                         (without it they are left alone and reported)\n"
         "  --to-instance NAME     the registered instance restored into (default: the source)\n"
         "  --point-in-time T      the state just before T: oplog entries at or after T are\n"
         "                         not applied (default: the latest backup). T takes the\n"
         "                         forms of restore --point-in-time\n"
         "  --keep-staging         leave the staging instance and its share running after\n"
         "                         the job, to look at\n"
         "The exit status is 0 when the job completed (also with errors), 1 when it failed,\n"
         "2 for a command line that cannot be used (a point in time refused, with nothing\n"
         "started).",
         {{"app", "item", "to-instance", "point-in-time", "module"}, {"overwrite", "keep-staging"}, 0, 0, false},
         GranularRestore},
        {"copy",
         "copy --app MARLEX:APP [--snapshot-job JOB] [--job JOB] [--streams N] [--module FILE]",
         "Copy a snapshot backup onto backup media",
         "Copies the files of a snapshot backup job from its mounted snapshots onto\n"
         "backup media under the same index paths, and carries its replica set and\n"
         "database records into the copy job, so the backup stays restorable after its\n"
         "snapshots are deleted.\n"
         "  --app MARLEX:APP      the application whose backup is copied\n"
         "  --snapshot-job JOB    the snapshot backup job to copy (default: the latest\n"
         "                        finished one not yet copied)\n"
         "  --job JOB             run a failed or stopped copy job again; it copies only\n"
         "                        the pieces not yet done\n"
         "  --streams N           parallel streams (1 to 64, default 1), dealt out over the\n"
         "                        nodes that hold the snapshots\n"
         "  --module FILE         the agent module (as for run)\n"
         "The exit status is 0 when the copy completed, 1 when it failed or was refused.",
         {{"app", "snapshot-job", "job", "streams", "module"}, {}, 0, 0, false},
         Copy},
        {"logbackup",
         "logbackup APPLICATION [--streams N] [--media NAME] [--module FILE]",
         "Store the oplog written since the last backup of an application",
         "Runs a log backup of APPLICATION (MARLEX:APP): on every node that took part in\n"
         "the application's last completed snapshot backup (found by itself), the oplog\n"
         "of the protected secondary is dumped and every dump not yet stored goes to\n"
         "backup media under /<replica set>/~Incremental~/LogFiles in the index. The\n"
         "cleanup phase (postop) follows by itself and removes the dumps that were stored.\n"
         "  --streams N     data streams per node (default 2)\n"
         "  --media NAME    the media name recorded with the index (default media)\n"
         "  --module FILE   the agent module (default: KAX_MODULE, else\n"
         "                  libmongodbagent.so next to kaxrun)\n"
         "Progress is shown as the job runs. Exit status 0 when the job completed (also\n"
         "with errors), 1 when it failed or there is no snapshot backup to continue from,\n"
         "2 for a command line that cannot be used.",
         {{"streams", "media", "module"}, {}, 1, 1, false},
         LogBackup},
        {"oplog find",
         "oplog find APPLICATION --ns DB[.COLLECTION] [--op OP]... [--from T] [--to T] [--json]",
         "Find entries in an application's stored oplog",
         "Reads back every stored oplog dump of APPLICATION (MARLEX:APP) and lists the\n"
         "entries that touched the namespace, oldest first, an entry that overlapping\n"
         "dumps both hold once: replica set, oplog timestamp SECONDS:INCREMENT, time,\n"
         "operation, namespace and the _id or the command. A collection's drop, create,\n"
         "rename and index changes (recorded as commands on DB.$cmd) and its database's\n"
         "drop are found by --ns DB.COLLECTION; the operations a transaction or an\n"
         "applyOps carries are listed one by one at its timestamp. To undo an accidental\n"
         "drop or delete, restore to a point just before the entry: the entries at or\n"
         "after the point are not applied, so --point-in-time SECONDS:INCREMENT of the\n"
         "entry gives the state just before it.\n"
         "  --ns DB[.COLL]   the database, or one collection of it\n"
         "  --op OP          insert, update, delete, noop, command (any command), or a\n"
         "                   command's name: drop, dropDatabase, create,\n"
         "                   renameCollection, createIndexes, ... (repeatable)\n"
         "  --from T         entries at or after T, --to T entries before T (the forms of\n"
         "                   restore --point-in-time)\n"
         "  --json           a JSON array of the entries\n"
         "Exit status 0 (also when nothing matches), 1 when a dump cannot be read, 2 for\n"
         "a command line that cannot be used.",
         {{"ns", "op", "from", "to"}, {"json"}, 1, 1, false},
         OplogFind},
        {"jobs", "jobs", "List the jobs", "Shows every job, newest first.", {{}, {}, 0, 0, false}, Jobs},
        {"job show",
         "job show JOB",
         "Show one job: phases, pending causes and events",
         "Shows the job, its phases with their statuses, its pending causes, its misc\n"
         "options and its events.",
         {{}, {}, 1, 1, false},
         JobShow},
        {"index",
         "index JOB [--view VIEW]",
         "Show what a job wrote to the backup index",
         "Shows the job's index entries by view: the shard records (SHARDView) and the\n"
         "database tree (DBView) of a MongoDB snapshot backup with their values, and the\n"
         "number of files in the file view (default).\n"
         "  --view VIEW   only that view; \"default\" lists every file",
         {{"view"}, {}, 1, 1, false},
         Index},
    };
    // Hands out a const reference, so callers read the entries but cannot change them. Calling an
    // entry's run pointer passes it the parsed CommandLine and yields the process exit status.
    return commands;
}

// Reports a command that could not do its work. The message goes to standard error after the
// "kaxrun: " prefix, and the returned value is meant to be returned straight on as the exit
// status, as in `return Fail("...");`. For example, Fail("no such job") prints "kaxrun: no such
// job" and yields 1.
int Fail(const std::string& message) {
    // The message is an argument to %s, not the format itself, so a '%' inside a name or path is
    // printed as it stands. The newline is added here, so a message should be one line with no
    // newline of its own.
    std::fprintf(stderr, "kaxrun: %s\n", message.c_str());
    // kFailed is 1, the status the help texts give for a command or job that failed or was
    // refused.
    return kFailed;
}

// For a command line that cannot be used, such as a point in time that is refused before anything
// has started. Restore, granular-restore, logbackup and oplog find promise status 2 for this case
// in their help.
int FailUsage(const std::string& message) {
    // Same text format as Fail, so a script can tell the two cases apart only by the exit status.
    std::fprintf(stderr, "kaxrun: %s\n", message.c_str());
    // kUsage is 2, kept apart from kFailed (1) so that a wrong command line is not reported as a
    // failed job.
    return kUsage;
}

} // namespace Cli
