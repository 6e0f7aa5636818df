// Subclient properties: an application of the management database plus the
// values backups change (block level, storage policy, data mover).
//
// subclient_properties  (marlex id, app id) -> block level, policy, ferrant;
//                       absent row = defaults.
#include "host/Subclient.h"

#include <cstdlib>

#include "host/Entities.h"
#include "platform/StateDb.h"

KAX_STATE_SCHEMA("subclient_properties", "CREATE TABLE IF NOT EXISTS subclient_properties ("
                                         " marlex_id INTEGER NOT NULL,"
                                         " app_id INTEGER NOT NULL,"
                                         " block_level INTEGER NOT NULL DEFAULT 0,"
                                         " storage_policy_id INTEGER NOT NULL DEFAULT 0,"
                                         " ferrant TEXT NOT NULL DEFAULT '',"
                                         " PRIMARY KEY (marlex_id, app_id))");

namespace {
constexpr uint32_t kSubclientNotFound = 4312;
}

// Resolves the application before it opens the database, so an unknown (marlex id, app id) pair
// fails with kSubclientNotFound and the resolver's message, and no query is run.
CZuError TWSubclient::Get(uint32_t marlexId, uint32_t appId, TWSubclient& out) {
    ApplicationId application(marlexId, appId);
    if (CZuError err = application.Resolve())
        return FXErrorUtil::ErrorWin32(FXLOC, kSubclientNotFound, "no subclient [%u:%u]: %s", marlexId, appId,
                                       err.GetMessage().c_str());
    // Resets `out` first, so values left from an earlier use never leak through; when no row
    // exists, the defaults stay in place.
    out = TWSubclient();
    out.marlexId = marlexId;
    out.appId = appId;
    StateDb* db = nullptr;
    if (CZuError err = StateDb::Get(db)) return err.Push(FXLOC);
    std::vector<StateDb::Row> rows;
    if (CZuError err = db->Query("SELECT block_level, storage_policy_id, ferrant FROM subclient_properties"
                                 " WHERE marlex_id = ?1 AND app_id = ?2",
                                 {std::to_string(marlexId), std::to_string(appId)}, rows))
        return err.Push(FXLOC);
    // A missing row is not an error: it means the subclient still has its default properties.
    if (!rows.empty()) {
        const auto& r = rows[0];
        // Any nonzero stored number counts as block level, e.g. "1" gives true and "0" gives
        // false; NULL or non-numeric text gives false, because atoi returns 0 for it.
        out.blockLevel = r[0] && std::atoi(r[0]->c_str()) != 0;
        out.storagePolicyId = r[1] ? std::atoi(r[1]->c_str()) : 0;
        out.ferrant = r[2] ? *r[2] : "";
    }
    return {};
}

// Does not resolve the application. Because the table's key is (marlex_id, app_id), INSERT OR
// REPLACE overwrites all three values of an existing row rather than merging them.
CZuError TWSubclient::Save() const {
    StateDb* db = nullptr;
    if (CZuError err = StateDb::Get(db)) return err.Push(FXLOC);
    // The ids and values go in as bound parameters, never spliced into the text, so the statement
    // text stays fixed and can be kept prepared.
    CZuError err = db->Exec(
        "INSERT OR REPLACE INTO subclient_properties (marlex_id, app_id, block_level, storage_policy_id, ferrant)"
        " VALUES (?1, ?2, ?3, ?4, ?5)",
        {std::to_string(marlexId), std::to_string(appId), std::to_string(blockLevel ? 1 : 0),
         std::to_string(storagePolicyId), ferrant});
    return err.Push(FXLOC, "Failed to save subclient [%u:%u]", marlexId, appId);
}
