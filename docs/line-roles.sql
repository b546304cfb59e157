-- The line's PostgreSQL roles for tavi4: run once by the database's owner
-- (the role that created the schema: the first tavi4-station or tavi4-line
-- run as the owner made it), then again after an upgrade. It is safe to
-- run twice.
--
--   psql "service=line" -f docs/line-roles.sql
--   CREATE ROLE bench1 LOGIN IN ROLE tavi4_station;   -- one per station
--   CREATE ROLE alice LOGIN IN ROLE tavi4_lead;       -- each line lead
--
-- tavi4_station: reads the releases and which one is activated, writes
--   (and reads) the flash records. It publishes and activates nothing.
-- tavi4_lead: publishes releases (inserts them) and activates them; reads
--   the records. It changes no record.
-- Nobody updates or deletes a published release: neither role is granted
-- it, and a trigger refuses it to every role, the owner's too (a new
-- version is published instead).

DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'tavi4_station') THEN
        CREATE ROLE tavi4_station NOLOGIN;
    END IF;
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'tavi4_lead') THEN
        CREATE ROLE tavi4_lead NOLOGIN;
    END IF;
END
$$;

GRANT USAGE ON SCHEMA public TO tavi4_station, tavi4_lead;
GRANT SELECT ON tavi4_schema, releases, release_activations TO tavi4_station, tavi4_lead;

-- A station stores its records (each once, by its uid) and reads the line's.
GRANT SELECT, INSERT ON flashes TO tavi4_station;
GRANT USAGE ON SEQUENCE flashes_seq_seq TO tavi4_station;

-- A lead publishes (a new row: a release is never updated) and activates.
GRANT SELECT ON flashes TO tavi4_lead;
GRANT INSERT ON releases TO tavi4_lead;
GRANT INSERT, UPDATE ON release_activations TO tavi4_lead;

-- What neither role may do, said outright (for a database where they were
-- granted more by hand).
REVOKE UPDATE, DELETE, TRUNCATE ON releases FROM tavi4_station, tavi4_lead;
REVOKE INSERT, UPDATE, DELETE, TRUNCATE ON release_activations FROM tavi4_station;
REVOKE UPDATE, DELETE, TRUNCATE ON flashes FROM tavi4_station, tavi4_lead;
