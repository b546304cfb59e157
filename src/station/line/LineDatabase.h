#pragma once
#include <mutex>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "station/record/RecordStore.h"
#include "station/record/ReleaseStore.h"
struct pg_conn;

namespace tavi {

// The line's shared record: a PostgreSQL database (through libpq) that
// every station's records are forwarded to. Each record's uid is its
// primary key, so a record stored twice is one row. The database carries
// its schema version; the first station to connect creates or migrates
// the schema, under an advisory lock so stations starting together agree.
//
// It connects when first asked and again after a failure. A call of the
// record and release stores fails with libpq's reason (line_unreachable,
// or release_unusable for a release it refuses); store() and
// schemaVersion(), the forwarder's own calls in this room, throw
// std::runtime_error (Stalled while a read still waits) and are caught by
// the forwarder. Writes and reads use connections of their own,
// so a page reading the line never waits for a forwarded batch.
//
// It also keeps the line's releases (tables releases and
// release_activations, on a connection of their own): a published release
// is one row that a trigger keeps from ever being updated or deleted.
// A database whose schema is current is used as it is, so a role that may
// create nothing (a station's, a lead's) works on it.
class LineDatabase : public RecordStore, public ReleaseStore {
public:
    // 1: flashes; 2: their release and work order, the releases.
    static constexpr int SCHEMA_VERSION = 2;
    // Every statement on the line's connections gives up after these: a
    // table another session holds locked (a VACUUM FULL, a long report)
    // never holds a read or a forward without end.
    static constexpr int STATEMENT_TIMEOUT_MS = 5000;
    static constexpr int LOCK_TIMEOUT_MS = 3000;
    // A read that finds the reading connection busy this long (reads
    // queued behind one that waits on a lock) gives up as stalled, so the
    // page falls back to the station's own record at once.
    static constexpr int READ_QUEUE_MS = 1000;

    // Thrown when a statement gave up on its timeout or a lock: the
    // database answers but takes nothing (stalled), as opposed to away.
    class Stalled : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // conninfo: a libpq connection string or URI.
    explicit LineDatabase(std::string conninfo);
    ~LineDatabase() override;
    LineDatabase(const LineDatabase&) = delete;
    LineDatabase& operator=(const LineDatabase&) = delete;

    // Stores these records in one transaction; those stored before are
    // left as they are. Returns when committed.
    void store(const std::vector<Flash>& flashes);

    tavi::Expected<std::vector<Flash>> list(const Filter& filter) const override;
    tavi::Expected<std::string> csvPage(const Filter& filter, int64_t& below) const override;

    tavi::Status publish(const Release& release) override;
    tavi::Expected<std::vector<Release>> releases() const override;
    tavi::Expected<std::optional<Release>> find(const std::string& name, const std::string& version) const override;
    tavi::Status activate(const std::string& name, const std::string& version, const std::string& station) override;
    tavi::Expected<std::optional<Release>> active(const std::string& station) const override;

    // The schema version the database carries (connecting if needed).
    int schemaVersion() const;

    // True when conninfo names a PostgreSQL database (a postgresql:// or
    // postgres:// URI, or key=value pairs libpq accepts); false for a file
    // name. Fails (bad_option) when it is one but cannot be used: a
    // password in it, or text libpq does not understand.
    static tavi::Expected<bool> isConninfo(const std::string& text);

private:
    struct Connection {
        pg_conn* conn = nullptr;
        mutable std::timed_mutex mutex;
    };
    pg_conn* open(Connection& connection) const;
    void drop(Connection& connection) const;
    std::vector<Flash> select(const Filter& filter, int64_t below, int limit) const;
    std::vector<Release> selectReleases(const std::string& where, const std::vector<std::string>& values) const;
    void createSchema(pg_conn* conn) const;

    std::string mConninfo;
    mutable Connection mWriter;
    mutable Connection mReader;
    mutable Connection mReleases;
    mutable bool mSchemaReady = false;
    mutable std::mutex mSchemaMutex;
};

} // namespace tavi
