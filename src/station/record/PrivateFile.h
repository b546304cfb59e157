#pragma once
#include <string>

#include "base/Expected.h"

namespace tavi {

// The files the station keeps beside its record (database, WAL and SHM,
// lease, end journal, chosen packages) and their folder are the user's
// own: a file is mode 0600 and its folder 0700, so no other user of the
// machine reads a record or holds a lock on one. Every file is opened
// without following a link and without waiting (a FIFO planted in its
// place does not hold the station), then checked to be a regular file.
// One that others may read or write is tightened when it is ours, with a
// note saying so; a file of another user, or a link, is refused.
class PrivateFile {
public:
    // Opens path with flags (O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC added;
    // created 0600 with O_CREAT): the descriptor, or record_unusable with
    // the reason; note holds a line to show when the file was tightened.
    static tavi::Expected<int> open(const std::string& path, int flags, std::string& note);
    // An existing file (the database's WAL and SHM before SQLite opens
    // them) made private; success when it is missing.
    static tavi::Status tighten(const std::string& path, std::string& note);
    // The folder, created 0700 when missing; an existing one others may
    // write in is made 0700 when it is ours and not shared (sticky), refused
    // when it cannot be; one others may only read is left as it is (a home
    // folder), with a note.
    static tavi::Status folder(const std::string& path, std::string& note);
    // The mode as four octal digits, for the lines above.
    static std::string octal(unsigned mode);
};

} // namespace tavi
