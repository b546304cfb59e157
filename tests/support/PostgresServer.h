#pragma once
// A real PostgreSQL server from Debian for one test program: initdb and
// pg_ctl in a scratch folder, listening on a socket in that folder only
// (no TCP port to collide with anything). Run as an unprivileged user:
// when the tests run as root (CI), as nobody.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "support/TempDir.h"

namespace tavi {

class PostgresServer {
public:
    static constexpr int PORT = 5432;

    PostgresServer()
    {
        mBin = binDir();
        if (mBin.empty()) throw std::runtime_error("no PostgreSQL server under /usr/lib/postgresql (apt-get install postgresql)");
        mDir = mTemp.path();
        if (::geteuid() == 0) {
            mAs = "runuser -u nobody -- ";
            sh("chown nobody:nogroup " + mDir);
        }
        std::filesystem::permissions(mDir, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_exec);
        sh(mAs + mBin + "/initdb -D " + mDir + "/data -A trust -U tavi -E UTF8 --locale=C --no-sync >" + mDir +
           "/initdb.log 2>&1");
        start();
    }
    ~PostgresServer()
    {
        std::system((mAs + mBin + "/pg_ctl -D " + mDir + "/data -m immediate -w stop >/dev/null 2>&1").c_str());
    }
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    void start()
    {
        sh(mAs + mBin + "/pg_ctl -D " + mDir + "/data -l " + mDir + "/server.log -w -t 60 -o \"-k " + mDir +
           " -c listen_addresses='' -p " + std::to_string(PORT) + " -c fsync=off -c max_connections=60\" start >/dev/null");
    }
    // Stopped the way an administrator does it: sessions are ended at once.
    void stop() { sh(mAs + mBin + "/pg_ctl -D " + mDir + "/data -m fast -w stop >/dev/null"); }

    // A fresh database; its URI.
    std::string createDatabase(const std::string& name)
    {
        sh(mAs + mBin + "/createdb -h " + mDir + " -p " + std::to_string(PORT) + " -U tavi " + name);
        return uri(name);
    }
    std::string uri(const std::string& name) const
    {
        return "postgresql://tavi@/" + name + "?host=" + mDir + "&port=" + std::to_string(PORT);
    }
    // What psql prints for one query (unaligned, tuples only).
    std::string query(const std::string& database, const std::string& sql) const
    {
        const std::string out = mDir + "/query.out";
        sh(mBin + "/psql -X -A -t -h " + mDir + " -p " + std::to_string(PORT) + " -U tavi -d " + database +
           " -c \"" + sql + "\" >" + out);
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        std::string s = text.str();
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    const std::string& dir() const { return mDir; }

private:
    static std::string binDir()
    {
        std::string best;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
            const std::string bin = entry.path().string() + "/bin";
            if (std::filesystem::exists(bin + "/pg_ctl") && bin > best) best = bin;
        }
        return best;
    }
    static void sh(const std::string& command)
    {
        if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    }

    TempDir mTemp;
    std::string mDir;
    std::string mBin;
    std::string mAs;
};

} // namespace tavi
