#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/Expected.h"

namespace tavi {

// A station's lease on a shared journal: one byte of the lease file
// (PATH.lease) locked with an open-file-description lock for as long as the
// station runs. The kernel lets go of it when the station ends, however it
// ends, so a flash left running under a lease nobody holds was cut off
// (unless its end is named lost, below).
class JournalLease {
public:
    static constexpr int MAX_LEASES = 4096;

    // Takes the first free lease; record_unusable with the reason when
    // none can be.
    static tavi::Expected<std::unique_ptr<JournalLease>> take(const std::string& path);
    ~JournalLease();
    JournalLease(const JournalLease&) = delete;
    JournalLease& operator=(const JournalLease&) = delete;

    int number() const { return mLease; }
    const std::string& path() const { return mPath; }
    // A line when the lease file was made private at open ("" otherwise).
    const std::string& note() const { return mNote; }
    // Whether another station holds lease (ours is not "held" by another).
    bool heldByAnother(int64_t lease) const;
    // Whether no other station holds any lease.
    bool alone() const;

    // Ends lost: a flash whose end could be kept neither in the database
    // nor in the end journal (a full disk) is named in the lease file, in
    // room set aside for its lease when the lease was taken, so that the
    // next station shows it "not recorded" rather than interrupted. At
    // most LOST_PER_LEASE are named; false when there is no room.
    static constexpr int LOST_PER_LEASE = 8;
    bool markLost(int64_t id) const;
    // The flashes named lost under lease, and clearing them once taken.
    std::vector<int64_t> lost(int64_t lease) const;
    void clearLost(int64_t lease) const;

private:
    explicit JournalLease(std::string path) : mPath(std::move(path)) {}
    // The lease taken; the reason when none can be.
    tavi::Status lock();

    std::string mPath;
    std::string mNote;
    int mFd = -1;
    int mLease = -1;
};

} // namespace tavi
