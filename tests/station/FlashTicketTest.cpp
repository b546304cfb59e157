/*
 * Checks that FlashTicket::text turns one flash record, its log text and a port, release and work
 * order into a header of fixed lines followed by the log, and that FlashTicket::fileName builds a
 * plain file name from the serial and the flash id. Every check starts from failedFlash() and
 * changes only what it is about.
 */
#include <gtest/gtest.h>

#include <string>

#include "station/record/FlashTicket.h"
#include "station/record/RecordCodec.h"

using namespace tavi;

namespace {

// A failed flash with every field set; each test copies it and changes what it needs. Both digests
// are 64 repeated characters, so the expected Package lines can be written out in full.
RecordStore::Flash failedFlash()
{
    RecordStore::Flash flash;
    flash.id = 42;
    flash.station = "bench-3";
    flash.started = "2026-12-31T23:59:30Z";
    flash.serial = "R58M12345";
    flash.model = "EMU-1000";
    flash.path = "/dev/bus/usb/001/007";
    flash.packages = {{"AP", "AP_x.tar.md5", std::string(64, 'a')}, {"CSC", "CSC_x.tar.md5", std::string(64, 'b')}};
    flash.result = "failed";
    flash.failure = "uploadBinaries: transmitData Write Fail";
    flash.code = "device_unplugged";
    flash.durationMs = 45400;
    return flash;
}

TEST(FlashTicketTest, AFailedFlashsTicketHasItsHeaderThenItsLog)
{
    const RecordStore::Flash flash = failedFlash();
    // Two log lines; the ticket must carry them exactly as given, after the header and the Log
    // heading.
    const std::string log = "2026-12-31T23:59:30.001Z Setup Connection\n2027-01-01T00:00:15.400Z Fail uploadBinaries\n";
    const std::string advice = RecordCodec::advice(flash.code);
    // The expected ticket has an Advice line, so this code must have advice for the comparison to
    // test it.
    ASSERT_FALSE(advice.empty());
    // Port shows the given port with the device path in brackets. Ended is Started plus
    // durationMs: 45400 ms lands 45.4 seconds later, shown to the whole second with the .4
    // dropped.
    const std::string expected = "tavi4 flash ticket\n"
                                 "Serial:     R58M12345\n"
                                 "Model:      EMU-1000\n"
                                 "Port:       1-1.4 (/dev/bus/usb/001/007)\n"
                                 "Station:    bench-3\n"
                                 "Release:    R7\n"
                                 "Work order: WO-1\n"
                                 "Package:    AP AP_x.tar.md5 sha256:" + std::string(64, 'a') + "\n"
                                 "Package:    CSC CSC_x.tar.md5 sha256:" + std::string(64, 'b') + "\n"
                                 "Started:    2026-12-31T23:59:30Z\n"
                                 "Ended:      2027-01-01T00:00:15Z\n"
                                 "Result:     failed\n"
                                 "Code:       device_unplugged\n"
                                 "Failure:    uploadBinaries: transmitData Write Fail\n"
                                 "Advice:     " + advice + "\n"
                                 "\n"
                                 "Log (times in UTC, as the station heard each line):\n" + log;
    // The third argument gives port, release and work order, in that order, as the Port, Release
    // and Work order lines show.
    EXPECT_EQ(FlashTicket::text(flash, log, {"1-1.4", "R7", "WO-1"}), expected);
    // The serial, then the flash id (42).
    EXPECT_EQ(FlashTicket::fileName(flash), "tavi4-ticket-R58M12345-42.txt");
}

TEST(FlashTicketTest, WhatIsNotKnownIsSaidOrLeftOut)
{
    // Each case changes a copy of failedFlash() and names one text the ticket must hold and one it
    // must not.
    struct Case {
        const char* what;
        void (*change)(RecordStore::Flash&);
        const char* present;  // a line the ticket must have
        const char* absent;   // one it must not
    };
    // Every case passes an empty log and an empty port, release and work order. With no port the
    // Port line shows the path alone and the Release and Work order lines are left out; an unended
    // flash says so and gives no advice; a done flash has no Code line; an empty serial is shown
    // as not told, never as a blank.
    const Case cases[] = {
        {"no port, release or work order", [](RecordStore::Flash&) {}, "Port:       /dev/bus/usb/001/007\n", "Release:"},
        {"still running", [](RecordStore::Flash& f) { f.result = "running"; f.durationMs = 0; },
         "Ended:      (not ended)\n", "Advice:"},
        {"done", [](RecordStore::Flash& f) { f.result = "done"; f.code = "ok"; f.failure.clear(); },
         "Result:     done\n", "Code:"},
        {"no serial", [](RecordStore::Flash& f) { f.serial.clear(); }, "Serial:     (not told)\n", "Serial:     \n"},
        {"no log kept", [](RecordStore::Flash&) {}, "(no log kept)\n", "Work order:"},
    };
    for (const Case& c : cases) {
        RecordStore::Flash flash = failedFlash();
        c.change(flash);
        const std::string text = FlashTicket::text(flash, "", {});
        EXPECT_NE(text.find(c.present), std::string::npos) << c.what << "\n" << text;
        EXPECT_EQ(text.find(c.absent), std::string::npos) << c.what << "\n" << text;
    }
    // A file name is made of plain characters only.
    RecordStore::Flash odd = failedFlash();
    // Slash, space and quote each become an underscore while the dots stay, so the name reads
    // .._a_b_c.
    odd.serial = "../a b\"c";
    EXPECT_EQ(FlashTicket::fileName(odd), "tavi4-ticket-.._a_b_c-42.txt");
    // With no serial the name takes the last part of the device path, 007.
    odd.serial.clear();
    EXPECT_EQ(FlashTicket::fileName(odd), "tavi4-ticket-007-42.txt");
}

} // namespace
