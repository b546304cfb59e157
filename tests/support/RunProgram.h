#pragma once
// Runs the tavi4 binary as a user would and collects what it printed.
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tavi {

struct ProgramResult {
    int status = -1;
    std::string out;
};

inline ProgramResult runTavi4(const std::vector<std::string>& args, const std::string& workDir = "")
{
    int pipeFd[2];
    if (::pipe(pipeFd) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFd[1], 1);
        ::dup2(pipeFd[1], 2);
        ::close(pipeFd[0]);
        ::close(pipeFd[1]);
        std::FILE* devnull = std::fopen("/dev/null", "r");
        if (devnull) ::dup2(::fileno(devnull), 0);
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(127);
        std::vector<char*> argv;
        std::string program = TAVI4_BINARY;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipeFd[1]);
    ProgramResult result;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipeFd[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
    ::close(pipeFd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace tavi
