#pragma once
#include <string>

#include "station/record/RecordStore.h"

namespace tavi {

class SqliteStatement;

// The flashes table of the SQLite journal as records: the columns a record
// is read from, the filter's conditions and the row a record is.
class FlashRows {
public:
    // "SELECT <the record's columns> FROM flashes " (add WHERE ... after).
    static const char* select();
    // The filter's conditions, parameters ?1 to ?6 ("WHERE ... "): only
    // those the filter sets, so an exact serial or a station is looked up
    // by its index.
    static std::string filterWhere(const RecordStore::Filter& filter);
    // Binds the filter to ?1..?6 of a statement made with filterWhere().
    static SqliteStatement& bindFilter(SqliteStatement& statement, const RecordStore::Filter& filter);
    // The record of the current row of a statement made with select().
    static RecordStore::Flash read(const SqliteStatement& row);
};

} // namespace tavi
