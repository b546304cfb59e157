#pragma once
#include <cstdint>
#include <string>

// A station's lease on a shared journal: one byte of the lease file
// (PATH.lease) locked with an open-file-description lock for as long as the
// station runs. The kernel lets go of it when the station ends, however it
// ends, so a flash left running under a lease nobody holds was cut off.
class JournalLease {
public:
    static constexpr int MAX_LEASES = 4096;

    // Takes the first free lease; throws with the reason when none can be.
    explicit JournalLease(const std::string& path);
    ~JournalLease();
    JournalLease(const JournalLease&) = delete;
    JournalLease& operator=(const JournalLease&) = delete;

    int number() const { return mLease; }
    const std::string& path() const { return mPath; }
    // Whether another station holds lease (ours is not "held" by another).
    bool heldByAnother(int64_t lease) const;
    // Whether no other station holds any lease.
    bool alone() const;

private:
    std::string mPath;
    int mFd = -1;
    int mLease = -1;
};
