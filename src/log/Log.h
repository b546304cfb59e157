#pragma once
#include <functional>
#include <string>

// The one place through which the program reports to the user: tagged lines
// and progress on standard output, or JSON records handed to a front end's
// callback. Each line is written with exactly one write, so lines of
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

    // The info record for a message: valid JSON of at most 255 characters.
    // A long message is cut (never inside an escape or a UTF-8 sequence),
    // so the record always stays complete.
    static std::string infoRecord(const std::string& message);

    static bool mMultiDeviceMode;
    static bool mInteractiveMode;
    static thread_local Callback progress_;
};
