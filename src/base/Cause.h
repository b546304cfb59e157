/*
 * Lists every way a run can end exactly once, as an X-macro, and derives both the Cause
 * enumeration and a constant table from that list. Each row of the table holds the code, meaning
 * and advice for one cause. The enum and ROWS expand the same list in the same order, so an
 * enumerator's number is its row index, and row() relies on that. causeCode, causeMeaning and
 * causeAdvice all read through row() and can be evaluated at compile time. Adding a cause takes
 * one new X line, and the enum, the table and the count all follow from it.
 */
#pragma once
#include <cstddef>
#include <string_view>

namespace tavi {

// Every way a run can end, in one list: the name in code, the stable code
// that records, JSON and the station carry (published: never renamed), what
// it means, and one line of advice for the operator. docs/failures.md
// shows the same table.
#define TAVI_CAUSES(X)                                                                                        \
    X(Ok, "ok", "The run succeeded.", "Nothing to do.")                                                      \
    X(PackageDamaged, "package_damaged", "The package failed its check or an image in it is malformed.",     \
      "Download the package again and check it with tavi4 --check.")                                         \
    X(PackageChanged, "package_changed", "The package file changed after it was checked.",                   \
      "Do not rewrite or replace a package while it is in use; list it again and retry.")                    \
    X(PackageUnreadable, "package_unreadable", "The package file could not be read.",                        \
      "Check that the file exists, is readable and its disk is healthy, then retry.")                        \
    X(ModelNotInPackage, "model_not_in_package", "The device's model is not one the package is made for.",   \
      "Use the package built for this model.")                                                               \
    X(NoDevice, "no_device", "No device in download mode was found at the given path.",                      \
      "Put the device in download mode, plug it in and check the cable.")                                    \
    X(NotUsbDevice, "not_usb_device", "The given path is not a USB device node.",                            \
      "Name a device under /dev/bus/usb, or leave -d out to find the device.")                               \
    X(AccessDenied, "access_denied", "This user may not open the device.",                                   \
      "Install the udev rule 51-tavi4.rules, then plug the device in again.")                                \
    X(DeviceUnplugged, "device_unplugged", "The device left the bus during the run.",                        \
      "Check the cable and port, put the device back in download mode and retry.")                           \
    X(DeviceTimeout, "device_timeout", "The device stopped answering.",                                      \
      "Restart the device into download mode and retry; try another cable or port.")                         \
    X(DeviceRefused, "device_refused", "The device refused a request and said why.",                         \
      "Read the device's answer: the package may not fit this device or its storage.")                       \
    X(PitLacksPartition, "pit_lacks_partition", "The device's partition table has no partition for an image.", \
      "Use a package for this device's partition layout, or send the matching PIT.")                         \
    X(PitMismatch, "pit_mismatch", "The device's partition table differs from the PIT to check against.",    \
      "Use the package and PIT made for this device.")                                                       \
    X(ProtocolUnsupported, "protocol_unsupported", "The device does not speak the protocol as expected.",    \
      "Check that the device is in download mode; it may need a newer tavi4.")                               \
    X(HostIoError, "host_io_error", "The host failed a transfer or a file operation.",                       \
      "Retry; if it persists, check the host's USB controller, hub and disk.")                               \
    X(Unexpected, "unexpected", "Something failed that the program did not expect.",                         \
      "Retry and report the detail if it happens again.")                                                    \
    X(BadOption, "bad_option", "The station was started with an option or a folder it cannot use.",          \
      "Run tavi4-station --help and correct the option the detail names.")                                   \
    X(RecordUnusable, "record_unusable", "The station's history database or a file beside it cannot be used.", \
      "Check the file and folder the detail names: their owner, mode and disk space; then start again.")     \
    X(TokenUnusable, "token_unusable", "The file that keeps the station's token cannot be used.",            \
      "Fix or remove the token file the detail names, or name another with --token-file.")                   \
    X(PortUnavailable, "port_unavailable", "The station cannot listen on its address and port.",              \
      "Stop whatever holds the port, or choose another address or --port.")                                  \
    X(LineUnreachable, "line_unreachable", "The line's database could not be reached or refused the request.", \
      "Check the line database's address and that it runs; records are kept and forwarded later.")           \
    X(ReleaseUnusable, "release_unusable", "A release cannot be read, published or activated.",              \
      "Read the detail: publish a new version, or fix the release file or folder it names.")                 \
    X(FlashRefused, "flash_refused", "The station refused to start a flash or to take a work order.",         \
      "Read the detail: choose the packages, wait for the device's flash to end, or scan a valid code.")

// Enumerators are numbered from 0 in list order: Ok is 0, DeviceRefused is 10 and FlashRefused is
// 22. Reordering the list renumbers them but leaves their string codes unchanged.
enum class Cause {
// Keeps only the name from each row; the helper macro is undefined right after, so its name is
// free for other uses.
#define TAVI_CAUSE_ENUM(name, code, meaning, advice) name,
    TAVI_CAUSES(TAVI_CAUSE_ENUM)
#undef TAVI_CAUSE_ENUM
};

namespace causes {

// One line of the table; the string_views point at the string literals in TAVI_CAUSES, which exist
// for the whole program.
struct Row {
    Cause cause;
    std::string_view code;
    std::string_view meaning;
    std::string_view advice;
};

// Entry i describes the enumerator numbered i, because both come from one expansion in the same
// order.
inline constexpr Row ROWS[] = {
#define TAVI_CAUSE_ROW(name, code, meaning, advice) {Cause::name, code, meaning, advice},
    TAVI_CAUSES(TAVI_CAUSE_ROW)
#undef TAVI_CAUSE_ROW
};

// 23 with the list as it stands, and one more for each X line added.
inline constexpr size_t CAUSE_COUNT = sizeof ROWS / sizeof ROWS[0];

// Indexes ROWS by the enumerator's number without a range check, so cause must be one of the
// listed enumerators. For example, Cause::DeviceRefused is 10 and ROWS[10].code is
// "device_refused".
inline constexpr const Row& row(Cause cause) { return ROWS[static_cast<size_t>(cause)]; }

} // namespace causes

// The stable code of a cause, e.g. "device_refused".
inline constexpr std::string_view causeCode(Cause cause) { return causes::row(cause).code; }
// What the cause means, in one sentence.
inline constexpr std::string_view causeMeaning(Cause cause) { return causes::row(cause).meaning; }
// One line of advice for the operator.
inline constexpr std::string_view causeAdvice(Cause cause) { return causes::row(cause).advice; }

} // namespace tavi
