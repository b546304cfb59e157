#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "station/record/RecordStore.h"

struct pg_conn;

// The line's shared record: a PostgreSQL database (through libpq) that
// every station's records are forwarded to. Each record's uid is its
// primary key, so a record stored twice is one row. The database carries
// its schema version; the first station to connect creates or migrates
// the schema, under an advisory lock so stations starting together agree.
//
// It connects when first asked and again after a failure; every call
// throws std::runtime_error with libpq's reason when the database cannot
// be reached or refuses. Writes and reads use connections of their own,
// so a page reading the line never waits for a forwarded batch.
class LineDatabase : public RecordStore {
public:
    static constexpr int SCHEMA_VERSION = 1;

    // conninfo: a libpq connection string or URI.
    explicit LineDatabase(std::string conninfo);
    ~LineDatabase() override;
    LineDatabase(const LineDatabase&) = delete;
    LineDatabase& operator=(const LineDatabase&) = delete;

    // Stores these records in one transaction; those stored before are
    // left as they are. Returns when committed.
    void store(const std::vector<Flash>& flashes);

    std::vector<Flash> list(const Filter& filter) const override;
    std::string csvPage(const Filter& filter, int64_t& below) const override;

    // The schema version the database carries (connecting if needed).
    int schemaVersion() const;

    // True when conninfo names a PostgreSQL database (a postgresql:// or
    // postgres:// URI, or key=value pairs libpq accepts); false for a file
    // name. why is set when it is one but cannot be used: a password in
    // it, or text libpq does not understand.
    static bool isConninfo(const std::string& text, std::string& why);

private:
    struct Connection {
        pg_conn* conn = nullptr;
        mutable std::mutex mutex;
    };
    pg_conn* open(Connection& connection) const;
    void drop(Connection& connection) const;
    std::vector<Flash> select(const Filter& filter, int64_t below, int limit) const;

    std::string mConninfo;
    mutable Connection mWriter;
    mutable Connection mReader;
    mutable bool mSchemaReady = false;
    mutable std::mutex mSchemaMutex;
};
