/*
 * Reads and marks flashes that have not been forwarded yet, on a connection the caller passes. A
 * flash is waiting when it has ended (any result but 'running') and forwarded is 0; unforwarded()
 * returns them oldest end first. markForwarded() then flags the sent uids, all in one transaction.
 */
#include "station/record/FlashOutbox.h"

#include "station/record/FlashRows.h"
#include "station/record/SqliteStatement.h"

namespace tavi {

std::vector<RecordStore::Flash> FlashOutbox::unforwarded(sqlite3* db, int limit)
{
    std::vector<RecordStore::Flash> flashes;
    SqliteStatement select(db, std::string(FlashRows::select()) +
                                   "WHERE forwarded = 0 AND result <> 'running' ORDER BY ended LIMIT ?1");
    select.bind(1, static_cast<int64_t>(limit));
    while (select.step()) flashes.push_back(FlashRows::read(select));
    return flashes;
}

void FlashOutbox::markForwarded(sqlite3* db, const std::vector<std::string>& uids)
{
    // An empty list opens no transaction at all.
    if (uids.empty()) return;
    SqliteStatement::transaction(db, [&] {
        for (const std::string& uid : uids) {
            SqliteStatement update(db, "UPDATE flashes SET forwarded = 1 WHERE uid = ?");
            update.bind(1, uid).step();
        }
    });
}

size_t FlashOutbox::waiting(sqlite3* db)
{
    SqliteStatement select(db, "SELECT count(*) FROM flashes WHERE forwarded = 0 AND result <> 'running'");
    // count(*) yields one row; 0 is returned only if step gives none.
    return select.step() ? static_cast<size_t>(select.integer(0)) : 0;
}

} // namespace tavi
