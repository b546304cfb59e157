#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class JsonRecord;
class RunObserver;

// The one place through which the program reports to the user: tagged lines
// and progress on standard output, or JSON records handed to a front end's
// callback. Each line is written with exactly one write, so lines of
// devices served in parallel never mix inside a line.
class Log {
public:
    using Callback = std::function<void(const std::string&)>;

    Log() = delete;

    static void info(const std::string& tag, const std::string& message);
    // An information line that reports a failure: shown exactly as info
    // shows it, and also one of the failure lines collectLines collects.
    static void infoFailure(const std::string& tag, const std::string& message);
    static void print(const std::string& tag, const std::string& message);
    static void printValue(const std::string& tag, const std::string& message, int value);
    static void progress(int percent, bool force);
    static void debug(const std::string& tag, const std::string& message);
    static void debug(const std::string& tag, const std::string& message, int value);

    static void setMultiDeviceMode(bool on);
    static void setInteractiveMode(bool on);
    static void set_callback(const Callback& callback);
    static Callback get_callback();

    // Record mode, per thread: everything this thread reports (information,
    // plain lines, progress) becomes one JSON record naming the thread's
    // device (see setDevice); records go to the thread's callback, or to
    // standard output as one line each when there is none. Progress records
    // come whatever the device count and whether standard input is a
    // terminal. A thread starts with record mode off.
    static void setRecordMode(bool on);
    static bool recordMode();
    // The device the calling thread serves ("" for none): the "device" of
    // its records and the tag of its progress lines.
    static void setDevice(const std::string& path);
    static std::string device();
    // With several devices, also print a tagged line per device at every
    // tenth of its progress (set before the devices are served).
    static void setProgressLines(bool on);
    // Hands a record to the calling thread's callback, or writes it as one
    // line on standard output. Every record goes out through here.
    static void emit(const JsonRecord& record);

    // While set, every failure line this thread prints (print and
    // printValue, as shown) is also added to lines, so that a run can
    // return the lines of the step that failed as its reason. Null stops.
    static void collectLines(std::vector<std::string>* lines);

    // While set, everything this thread reports (information, failure
    // lines, progress, bytes sent) goes to observer instead of standard
    // output or records. Null stops.
    static void setObserver(RunObserver* observer);
    static RunObserver* observer();
    // Image bytes sent so far of total: for the thread's observer only.
    static void sent(int64_t bytes, int64_t total);

    // The info record for a message: valid JSON of at most 255 characters.
    // A long message is cut (never inside an escape or a UTF-8 sequence),
    // so the record always stays complete.
    static std::string infoRecord(const std::string& message);

    static bool mMultiDeviceMode;
    static bool mInteractiveMode;
    static bool mProgressLines;
    static thread_local Callback progress_;
    static thread_local bool records_;
    static thread_local std::string device_;
    static thread_local int progressTenth_;
    static thread_local std::vector<std::string>* collected_;
    static thread_local RunObserver* observer_;
};
