#!/bin/sh
# The demo: a snapshot backup of a local test-kit replica set (and of a
# sharded cluster, when the kit has a router), run through kaxrun as an
# operator would: register the machines and the deployment, load sample
# data, back it up, and show the job and what it wrote to the backup index;
# copy the snapshot backup onto backup media and show what the copy holds;
# then more writes and a log backup that stores the oplog written since,
# what it stored, and to which points the application can now be restored.
# The sharded cluster is then restored onto new members under new replica
# set names to a point between two log backups, and a router on the restored
# config server serves the documents the source held at that point.
# Everything lives under <build dir>/demo; the servers are stopped at the end.
set -eu
BUILD_DIR=$(cd "${1:-build}" && pwd)
TOOLS="$BUILD_DIR/testkit/bin"
DEMO="$BUILD_DIR/demo"
ROOT="$DEMO/state"
PY=/usr/bin/python3

kax() { "$BUILD_DIR/kaxrun" --root "$ROOT" "$@"; }
step() { printf '\n==> %s\n' "$*"; }
json() { "$PY" -c "import json,sys; d=json.load(open(sys.argv[1])); print($2)" "$1"; }

stop_servers() {
    for d in "$DEMO/replica-set" "$DEMO/sharded"; do
        [ -f "$d/cluster.json" ] && "$TOOLS/mongo-cluster" down --dir "$d" >/dev/null 2>&1 || true
    done
    # The restored members and their router (pid files written below).
    for f in "$DEMO"/restored/*.pid; do
        [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
    done
    [ -f "$DEMO/restored/members" ] && "$PY" - "$DEMO/restored/members" <<'PYEOF' || true
import sys, pymongo
for line in open(sys.argv[1]):
    try:
        pymongo.MongoClient(line.strip(), directConnection=True,
                            serverSelectionTimeoutMS=2000).admin.command("shutdown", force=True)
    except Exception:
        pass
PYEOF
}
stop_servers
trap stop_servers EXIT INT TERM
rm -rf "$DEMO"
mkdir -p "$DEMO"

# Registers a client for every member address listed in the file (one per line).
register_members() {
    sort -u "$1" | while read -r ip; do
        kax client register "node-${ip##*.}" --host "$ip" >/dev/null
        echo "client node-${ip##*.} owns $ip"
    done
}

# Inserts sample orders through host:port and waits for every member to have them.
load_orders() {
    "$PY" - "$1" "$2" <<'PYEOF'
import sys, pymongo
client = pymongo.MongoClient(sys.argv[1], directConnection=True)
orders = [{"_id": i, "item": item, "qty": qty} for i, (item, qty) in
          enumerate([("desk", 2), ("lamp", 5), ("chair", 8), ("shelf", 1)], 1)]
client[sys.argv[2]].orders.insert_many(orders)
print("loaded %d orders into %s.orders" % (len(orders), sys.argv[2]))
PYEOF
}

# Inserts $3 more orders through host:port $1 into database $2, numbered
# from $4 (100: after the sample ones).
add_orders() {
    "$PY" - "$1" "$2" "$3" "${4:-100}" <<'PYEOF'
import sys, pymongo
client = pymongo.MongoClient(sys.argv[1], directConnection=True)
n, first = int(sys.argv[3]), int(sys.argv[4])
client[sys.argv[2]].orders.insert_many([{"_id": first + i, "item": "refill", "qty": i} for i in range(n)])
print("added %d orders to %s.orders" % (n, sys.argv[2]))
PYEOF
}

# Runs a log backup of the application; prints what it stored and the restorable range.
log_backup() {
    kax logbackup "$1" | tee "$DEMO/run.out"
    job=$(sed -n 's/^job \([0-9]*\) started.*/\1/p' "$DEMO/run.out")
    step "What the log backup stored (oplog dumps on media, item type 4)"
    kax index "$job" --view default
    step "Phases of the log backup: the cleanup ran after it"
    kax job show "$job" | sed -n '/^Phases/,/^$/p'
    step "Restorable points of $1"
    kax status "$1" || true
}

# Runs a snapshot backup of the application; prints the job, then its index records.
backup() {
    kax run backup --app "$1" -- -t 1 -snap | tee "$DEMO/run.out"
    job=$(sed -n 's/^job \([0-9]*\) started.*/\1/p' "$DEMO/run.out")
    step "The job"
    kax job show "$job"
    step "What the job wrote to the backup index"
    kax index "$job"
}

kax init
kax client register coordinator >/dev/null
kax setting set Kestrix nLogLevel 2 >/dev/null

# Registers the deployment reached at host:port as instance $1 with
# application $2, loads sample orders into database $4, shows the topology
# and backs it up.
protect() {
    kax instance register "$1" --client coordinator --host "${3%:*}" --port "${3##*:}" --bin-path "$TOOLS" --app "$2"
    load_orders "mongodb://$3/?w=majority" "$4"
    step "The deployment as the agent discovers it"
    kax topology "$1"
    step "Snapshot backup of $1"
    backup "$2"
    step "Backup copy of that snapshot backup onto backup media (2 streams)"
    kax copy --app "$2" --streams 2 | tee "$DEMO/copy.out"
    copyjob=$(sed -n 's/^job \([0-9]*\) started.*/\1/p' "$DEMO/copy.out")
    step "What the copy wrote to the backup index (files on media, records carried forward)"
    kax index "$copyjob"
    step "More writes, then a log backup of $1"
    add_orders "mongodb://$3/?w=majority" "$4" 25
    log_backup "$2"
}

# Every document of every collection of database $2 at host:port $1, as
# sorted canonical text.
documents() {
    "$PY" - "$1" "$2" <<'PYEOF'
import sys, pymongo
from bson import json_util
db = pymongo.MongoClient(sys.argv[1], directConnection=True)[sys.argv[2]]
for name in sorted(db.list_collection_names()):
    for doc in sorted(json_util.dumps(d, sort_keys=True) for d in db[name].find()):
        print(name, doc)
PYEOF
}

# Restores the sharded cluster at host:port $1 onto one new member per
# replica set (127.0.0.50-52) under new names, to a point between two log
# backups: writes before the point are back, writes after it are not. A
# router on the restored config server serves what the source held then.
restore_cluster() {
    step "More writes, a point in time, more writes, and a second log backup of the cluster"
    mkdir -p "$DEMO/restored"
    add_orders "mongodb://$1/?w=majority" "$2" 10 200
    sleep 2
    point=$(date '+%Y-%m-%d %H:%M:%S')
    documents "$1" "$2" > "$DEMO/restored/source.txt"
    echo "point in time $point: $(wc -l < "$DEMO/restored/source.txt") documents"
    sleep 2
    add_orders "mongodb://$1/?w=majority" "$2" 10 300
    # A point is restorable once every replica set's stored oplog reaches past
    # it; a set that took none of the later writes gets there with the no-op
    # its idle primary writes every 10 seconds.
    sleep 12
    log_backup 2:2
    step "Restoring the sharded cluster onto new members under new replica set names, to $point"
    members=""
    ip=50
    for pair in cfg:cfgB sh1:sh1B sh2:sh2B; do
        set=${pair%%:*}
        port=$(free_port "127.0.0.$ip")
        kax client register "new-$ip" --host "127.0.0.$ip" >/dev/null
        members="$members --member $set=new-$ip,127.0.0.$ip:$port,$DEMO/restored/${pair##*:}/db,${pair##*:}"
        echo "127.0.0.$ip:$port" >> "$DEMO/restored/members"
        [ "$set" = cfg ] && configdb="${pair##*:}/127.0.0.$ip:$port"
        ip=$((ip + 1))
    done
    # shellcheck disable=SC2086 # one word per option
    kax restore --app 2:2 $members --point-in-time "$point" --staging "$DEMO/restored/staging"
    step "A router on the restored config server ($configdb)"
    rport=$(free_port 127.0.0.53)
    "$TOOLS/mongos" --configdb "$configdb" --bind_ip 127.0.0.53 --port "$rport" --fork \
        --logpath "$DEMO/restored/mongos.log" | sed -n 's/.*forked process: *\([0-9]*\).*/\1/p' \
        > "$DEMO/restored/mongos.pid"
    "$PY" -c "import pymongo; print(pymongo.MongoClient('127.0.0.53:$rport').admin.command('listShards')['shards'])"
    documents "127.0.0.53:$rport" "$2" > "$DEMO/restored/restored.txt"
    if cmp -s "$DEMO/restored/source.txt" "$DEMO/restored/restored.txt"; then
        echo "the restored cluster serves the same $(wc -l < "$DEMO/restored/source.txt") documents as the source at $point"
    else
        echo "the restored cluster's documents differ from the source's at $point:" >&2
        diff "$DEMO/restored/source.txt" "$DEMO/restored/restored.txt" >&2 || true
        exit 1
    fi
}

free_port() {
    "$PY" -c "import socket,sys; s=socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])" "$1"
}

step "Starting a replica set of three members (127.0.0.20-22)"
"$TOOLS/mongo-cluster" up --dir "$DEMO/replica-set" --members 3 --ip-base 20 > "$DEMO/replica-set.json"
primary=$(json "$DEMO/replica-set.json" "d['primary']")
json "$DEMO/replica-set.json" "'\n'.join(m['ip'] for m in d['members'])" > "$DEMO/ips"
echo "primary $primary"
register_members "$DEMO/ips"
protect shop-rs 2:1 "$primary" shop

if [ -x "$TOOLS/mongos" ]; then
    step "Starting a sharded cluster: config servers, two shards of three members, a router (127.0.0.30-39)"
    "$TOOLS/mongo-cluster" up --dir "$DEMO/sharded" --shards 2 --members 3 --config-members 3 --ip-base 30 \
        --conf-files > "$DEMO/sharded.json"
    router=$(json "$DEMO/sharded.json" "d['router']")
    json "$DEMO/sharded.json" \
        "'\n'.join(m['ip'] for s in [d['configServers']] + d['shards'] for m in s['members'])" > "$DEMO/ips"
    echo "router $router"
    register_members "$DEMO/ips"
    protect shop-cluster 2:2 "$router" store
    restore_cluster "$router" store
fi

step "Done. State root: $ROOT (logs under $ROOT/logs); the servers are stopped now."
