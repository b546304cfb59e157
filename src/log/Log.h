#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tavi {

class JsonRecord;

// How the command line shows what is reported to it (ConsoleReporter): tagged
// lines and progress on standard output, or JSON records handed to a front
// end's callback. Each line is written with exactly one write, so lines of
// devices served in parallel never mix inside a line.
class Log {
public:
    using Callback = std::function<void(const std::string&)>;

    Log() = delete;

    static void info(const std::string& tag, const std::string& message);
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

    // A record of the given type for a line of the device at path ("" for
    // none) reported under tag: the tag is its "source" when it is not the
    // device's own.
    static JsonRecord lineRecord(const std::string& type, const std::string& path, const std::string& tag);

    // The info record for a message: valid JSON of at most 255 characters.
    // A long message is cut (never inside an escape or a UTF-8 sequence),
    // so the record always stays complete.
    static std::string infoRecord(const std::string& message);

    static bool mMultiDeviceMode;
    static bool mInteractiveMode;
    static bool mProgressLines;
    static thread_local Callback progress_;
    static thread_local bool mRecords;
    static thread_local std::string mDevice;
    static thread_local int mProgressTenth;
};

} // namespace tavi
