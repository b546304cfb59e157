/*
 * Builds and reads the SQL for flash records. select() gives the column list, filterWhere() the
 * conditions for a Filter, bindFilter() their values, and read() turns a result row into a Flash.
 * read() takes columns by position, so its indexes must follow the order of the columns in
 * select(). Callers join these pieces with their own ORDER BY and LIMIT parameters.
 */
#include "station/record/FlashRows.h"

#include "station/record/RecordCodec.h"
#include "station/record/SqliteStatement.h"

namespace tavi {

const char* FlashRows::select()
{
    return "SELECT id, started, serial, model, path, packages, result, failure, duration_ms, uid, station, bytes, code, detail, answer, release, work_order "
           "FROM flashes ";
}

std::string FlashRows::filterWhere(const RecordStore::Filter& filter)
{
    // ?2 (whether the serial is exact) is bound, and used by no condition.
    // ?9 and ?10 likewise (the release, the work order).
    std::string where = "WHERE ?2 IS NOT NULL AND ?9 IS NOT NULL AND ?10 IS NOT NULL";
    // A serial that is not exact matches anywhere inside the stored one: "12" matches "A1234".
    if (!filter.serial.empty()) where += filter.exactSerial ? " AND serial = ?1" : " AND instr(serial, ?1) > 0";
    if (!filter.station.empty()) where += " AND station = ?3";
    if (!filter.result.empty()) where += " AND result = ?4";
    if (!filter.from.empty()) where += " AND started >= ?5";
    if (!filter.to.empty()) where += " AND started < ?6";
    if (!filter.release.empty()) where += " AND release = ?9";
    if (!filter.workOrder.empty()) where += " AND work_order = ?10";
    // The trailing space lets callers append "ORDER BY" or "AND ..." directly.
    return where + " ";
}

SqliteStatement& FlashRows::bindFilter(SqliteStatement& select, const RecordStore::Filter& filter)
{
    // The leading checks always name ?10, so the statement always has ten parameter slots. Binding
    // ?3 or ?5 is therefore valid even when its condition was left out.
    select.bind(1, filter.serial).bind(2, static_cast<int64_t>(filter.exactSerial ? 1 : 0));
    select.bind(3, filter.station).bind(4, filter.result).bind(5, filter.from).bind(6, filter.to);
    select.bind(9, filter.release).bind(10, filter.workOrder);
    return select;
}

RecordStore::Flash FlashRows::read(const SqliteStatement& row)
{
    RecordStore::Flash f;
    // Indexes follow the column order of select(); the packages are decoded from their stored
    // text.
    f.id = row.integer(0);
    f.started = row.text(1);
    f.serial = row.text(2);
    f.model = row.text(3);
    f.path = row.text(4);
    f.packages = RecordCodec::packagesFromText(row.text(5));
    f.result = row.text(6);
    f.failure = row.text(7);
    f.durationMs = row.integer(8);
    f.uid = row.text(9);
    f.station = row.text(10);
    f.bytes = row.integer(11);
    f.code = row.text(12);
    f.detail = row.text(13);
    f.answer = row.text(14);
    f.release = row.text(15);
    f.workOrder = row.text(16);
    return f;
}

} // namespace tavi
