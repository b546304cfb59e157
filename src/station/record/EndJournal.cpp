#include "station/record/EndJournal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include "station/record/RecordCodec.h"

bool EndJournal::append(const RecordStore::Flash& flash, std::string& problem) const
{
    const std::string line = RecordCodec::dump(RecordCodec::journal(flash)) + "\n";
    problem.clear();
    const int fd = ::open(mPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        problem = std::strerror(errno);
    } else {
        const ssize_t written = ::write(fd, line.data(), line.size());
        if (written != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0)
            problem = written < 0 || errno != 0 ? std::strerror(errno) : "short write";
        ::close(fd);
    }
    return problem.empty();
}

std::vector<RecordStore::Flash> EndJournal::read() const
{
    std::vector<RecordStore::Flash> ends;
    std::ifstream in(mPath);
    std::string line;
    while (std::getline(in, line)) {
        const nlohmann::json item = nlohmann::json::parse(line, nullptr, false);
        if (item.is_object()) ends.push_back(RecordCodec::fromJournal(item));
    }
    return ends;
}

void EndJournal::remove() const { ::unlink(mPath.c_str()); }
