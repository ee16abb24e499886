// Setpoints, status and reset of the feedback controller: the bytes sent,
// who may send them, and the conversion between calibrated and device units.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

#include "bit_patterns.h"
#include "vorn_protocol/mailbox.h"
#include "mailbox_check.h"

namespace {
using vornsim::FailedReply;
using vornsim::MailboxControl;
using vornsim::SimRoot;
using vorntest::Access;
using vorntest::bits_of;
using vorntest::Report;
using vorntest::VornLib;

TEST(Setpoints, EachCommandSendsExactlyItsBytes) {
    // Each entry gives the call, the login level it runs at, the call itself, and the exact hex of
    // every mailbox message it may send, with no extra messages allowed.
    vorntest::expect_sends({
        {"setSetpoint(0, 1.5)", LEVEL_OPERATOR, [](VornLib& lib) { return lib.setSetpoint(0, 1.5); },
         {"00020002 00000000 000000000000f83f 0000000000000000 0000000000000000"}},
        {"setSetpoint(-1, -2.0)", LEVEL_EXPERT,
         [](VornLib& lib) { return lib.setSetpoint(static_cast<char>(-1), -2.0); },
         {"00020002 ff000000 00000000000000c0 0000000000000000 0000000000000000"}},
        {"getSetpoint(1, &value)", LEVEL_VIEW,
         [](VornLib& lib) {
             // -9 marks an output the call never wrote. This case checks only the bytes sent.
             double value = -9;
             return lib.getSetpoint(1, &value);
         },
         {"01020002 01000000 0000000000000000 0000000000000000 0000000000000000"}},
        // Its result is the unit's status byte (beam present: 0x08), not a success code.
        {"getPIDstatus()", LEVEL_VIEW, [](VornLib& lib) { return lib.getPIDstatus() == 0x08 ? 0 : -1; },
         {"01070002 00000000 0000000000000000 0000000000000000 0000000000000000"}},
        {"setCtrlReset()", LEVEL_OPERATOR, [](VornLib& lib) { return lib.setCtrlReset(); },
         {"00090002 00000000 0000000000000000 0000000000000000 0000000000000000"}},
    });
}

TEST(Setpoints, SettingNeedsALoginAndReadingDoesNot) {
    double value = 0;
    // value is declared outside the list so the getSetpoint lambda's reference stays valid while
    // the gates run. Calls that change the controller are marked Access::any_login and calls that
    // only read Access::any_level.
    vorntest::expect_gates({
        {"setSetpoint", Access::any_login, 1, [](VornLib& lib) { return lib.setSetpoint(0, 1.0); }},
        {"getSetpoint", Access::any_level, 1, [&](VornLib& lib) { return lib.getSetpoint(0, &value); }},
        {"getPIDstatus", Access::any_level, 1, [](VornLib& lib) { return lib.getPIDstatus(); }},
        {"setCtrlReset", Access::any_login, 1, [](VornLib& lib) { return lib.setCtrlReset(); }},
    });
}

// Takes the double from bytes 8 to 15 of the sent message. memcpy avoids an unaligned or
// type-punned read. It is only meaningful for a setSetpoint message, which is why callers pass the
// first exchange of a set.
double setpoint_sent(const vornsim::MailboxExchange& exchange) {
    double value;
    std::memcpy(&value, exchange.sent.data() + 8, sizeof value);
    return value;
}

TEST(Setpoints, ConvertOnTheXAndYChannelsBothWaysAndNowhereElse) {
    struct Case {
        const char* calibration;  // null: no calibration file
        char channel;
        double setpoint;
        double device_value;
    };
    // Scale_X applies to channel 0 and Scale_Y to channel 1, and the device value is the setpoint
    // divided by the factor: 1.0 / 2.0 = 0.5 and 1.0 / 4.0 = 0.25. Channels 2 and -1, a channel
    // lacking its factor, and a root without calibration all send the setpoint unchanged.
    const char* const x_only = "[BPM1]\nScale_X = 2.0\n";
    const char* const x_and_y = "[BPM1]\nScale_X = 2.0\nScale_Y = 4.0\n";
    // Factors that are not powers of two tell a division by the factor from a
    // multiplication by its reciprocal, which would send ...aaaap-2 and
    // ...3334p-4 here, and read back 1.2500000000000002 and 0.7499999999999999.
    const char* const x_3_y_10 = "[BPM1]\nScale_X = 3.0\nScale_Y = 10.0\n";
    // With factors 3 and 10, 1.25 / 3 and 0.75 / 10 round to the hex literals given. Multiplying
    // by the factor on the way back must return exactly 1.25 and 0.75.
    const Case cases[] = {
        {x_only, 0, 1.0, 0.5},  {x_only, 1, 1.0, 1.0},  {x_only, 2, 1.0, 1.0},
        {x_only, -1, 1.0, 1.0}, {x_and_y, 1, 1.0, 0.25}, {nullptr, 0, 1.5, 1.5},
        {nullptr, 1, -2.0, -2.0},
        {x_3_y_10, 0, 1.25, 0x1.aaaaaaaaaaaabp-2}, {x_3_y_10, 1, 0.75, 0x1.3333333333333p-4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.calibration ? c.calibration : "no calibration file")
                                        << "channel " << int{c.channel} << " setpoint " << c.setpoint);
        const SimRoot root = vorntest::fresh_root_with_calibration(c.calibration);
        const auto run = vorntest::run_command(root, LEVEL_OPERATOR, [&](VornLib& lib, Report& report) {
            double read_back = -9;
            // The set's own result is reported separately, because the command's result is the
            // get's.
            report.put("set", lib.setSetpoint(c.channel, c.setpoint));
            const int result = lib.getSetpoint(c.channel, &read_back);
            report.put_values("read_back", &read_back, 1);
            return result;
        });
        ASSERT_TRUE(run.client.ok()) << run.describe();
        EXPECT_EQ(run.client.integer("set"), 0);
        EXPECT_EQ(run.result, 0);
        // Scale factor fetches are not counted among the exchanges, so one set and one get make
        // exactly two.
        ASSERT_EQ(run.exchanges.size(), 2u) << run.describe();
        // Bits are compared, not values, so that a result one unit in the last place off, or a
        // zero of the wrong sign, fails.
        EXPECT_EQ(bits_of(setpoint_sent(run.exchanges[0])), bits_of(c.device_value)) << run.describe();
        EXPECT_EQ(bits_of(run.client.values<double>("read_back").at(0)), bits_of(c.setpoint));
    }
}

TEST(Setpoints, FetchTheScaleFactorsOnceBeforeASetOnAnyChannelAndAfterAGetThatWantsTheValue) {
    struct Case {
        const char* call;
        int level;
        std::function<int(VornLib&)> make;
        std::size_t exchanges;
        std::vector<std::size_t> calibration_reads;  // exchanges made before each
    };
    double value = 0;
    const auto set = [](char channel) {
        return [channel](VornLib& lib) { return lib.setSetpoint(channel, 1.0); };
    };
    const auto get = [&](char channel) {
        return [&value, channel](VornLib& lib) { return lib.getSetpoint(channel, &value); };
    };
    // A refusal at LEVEL_VIEW fetches nothing. A set fetches before its exchange on every channel,
    // even 2 and -1 where no factor applies. A get fetches after its exchange, and not at all when
    // its output pointer is null.
    const Case cases[] = {
        {"setSetpoint(0) refused at LEVEL_VIEW", LEVEL_VIEW, set(0), 0, {}},
        {"setSetpoint(0)", LEVEL_OPERATOR, set(0), 1, {0}},
        {"setSetpoint(1)", LEVEL_OPERATOR, set(1), 1, {0}},
        {"setSetpoint(2)", LEVEL_OPERATOR, set(2), 1, {0}},
        {"setSetpoint(-1)", LEVEL_EXPERT, set(-1), 1, {0}},
        {"getSetpoint(0, nullptr)", LEVEL_VIEW,
         [](VornLib& lib) { return lib.getSetpoint(0, nullptr); }, 1, {}},
        {"getSetpoint(0, &value)", LEVEL_VIEW, get(0), 1, {1}},
        {"getSetpoint(2, &value)", LEVEL_VIEW, get(2), 1, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        const SimRoot root =
            vorntest::fresh_root_with_calibration("[BPM1]\nScale_X = 3.0\nScale_Y = 10.0\n");
        const auto run =
            vorntest::run_command(root, c.level, [&](VornLib& lib, Report&) { return c.make(lib); });
        ASSERT_TRUE(run.client.ok()) << run.describe();
        EXPECT_EQ(run.exchanges.size(), c.exchanges) << run.describe();
        // Each list has at most one entry, so no call fetches the factors twice.
        EXPECT_EQ(run.calibration_reads, c.calibration_reads);
    }
}

TEST(Setpoints, AnUnusableScaleFactorRefusesTheSetpointOfItsChannelOnlyAndAfterTheGate) {
    // refused_as_unconvertible expects EINVAL and refused_as_overflowing expects ERANGE, both with
    // nothing sent. refused_by_the_gate expects errno untouched.
    enum class Outcome { sent, refused_as_unconvertible, refused_as_overflowing, refused_by_the_gate };
    struct Case {
        const char* calibration;
        int level;
        char channel;
        Outcome outcome;
        double device_value;  // when sent
        // Cases that leave this out use 3.0.
        double setpoint = 3.0;
    };
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    // 3.0 / 1e-320 and 1e308 / 0.5 = 2e308 both exceed the largest double and are refused. 0.0 /
    // 1e-320 stays 0, and an infinite setpoint stays infinite, so both are sent. One channel's
    // factor never blocks another: with Scale_X = 0, channel 1 still sends 3.0 / 4.0 = 0.75.
    const Case cases[] = {
        {"[BPM1]\nScale_X = 0\n", LEVEL_OPERATOR, 0, Outcome::refused_as_unconvertible, 0},
        {"[BPM1]\nScale_X = nan\n", LEVEL_OPERATOR, 0, Outcome::refused_as_unconvertible, 0},
        {"[BPM1]\nScale_X = inf\n", LEVEL_OPERATOR, 0, Outcome::refused_as_unconvertible, 0},
        {"[BPM1]\nScale_Y = -inf\n", LEVEL_OPERATOR, 1, Outcome::refused_as_unconvertible, 0},
        {"[BPM1]\nScale_Y = 0\n", LEVEL_OPERATOR, 1, Outcome::refused_as_unconvertible, 0},
        {"[BPM1]\nScale_X = 0\nScale_Y = 4.0\n", LEVEL_OPERATOR, 1, Outcome::sent, 0.75},
        {"[BPM1]\nScale_X = 0\nScale_Y = 0\n", LEVEL_OPERATOR, 2, Outcome::sent, 3.0},
        {"[BPM1]\nScale_X = 0\n", LEVEL_VIEW, 0, Outcome::refused_by_the_gate, 0},
        // A finite factor so tiny that a finite setpoint divided by it
        // overflows.
        {"[BPM1]\nScale_X = 1e-320\n", LEVEL_OPERATOR, 0, Outcome::refused_as_overflowing, 0},
        {"[BPM1]\nScale_Y = -1e-320\n", LEVEL_EXPERT, 1, Outcome::refused_as_overflowing, 0},
        {"[BPM1]\nScale_X = 0.5\n", LEVEL_OPERATOR, 0, Outcome::refused_as_overflowing, 0, 1e308},
        {"[BPM1]\nScale_X = 1e-320\n", LEVEL_OPERATOR, 0, Outcome::sent, 0, 0.0},
        {"[BPM1]\nScale_X = 1e-320\n", LEVEL_OPERATOR, 0, Outcome::sent, kInfinity, kInfinity},
        {"[BPM1]\nScale_X = 1e-320\n", LEVEL_OPERATOR, 1, Outcome::sent, 3.0},
    };
    // run_command is given this errno value, and a call refused before any work must leave it in
    // place.
    constexpr int kErrnoBefore = 4711;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.calibration << "level " << c.level << " channel "
                                        << int{c.channel} << " setpoint " << c.setpoint);
        const SimRoot root = vorntest::fresh_root_with_calibration(c.calibration);
        const auto run = vorntest::run_command(
            root, c.level, [&](VornLib& lib, Report&) { return lib.setSetpoint(c.channel, c.setpoint); },
            kErrnoBefore);
        ASSERT_TRUE(run.client.ok()) << run.describe();
        switch (c.outcome) {
            case Outcome::sent:
                EXPECT_EQ(run.result, 0);
                ASSERT_EQ(run.exchanges.size(), 1u) << run.describe();
                EXPECT_EQ(setpoint_sent(run.exchanges[0]), c.device_value);
                break;
            case Outcome::refused_as_unconvertible:
            case Outcome::refused_as_overflowing:
                EXPECT_EQ(run.result, -1);
                EXPECT_EQ(run.error, c.outcome == Outcome::refused_as_overflowing ? ERANGE : EINVAL);
                EXPECT_TRUE(run.exchanges.empty()) << run.describe();
                break;
            case Outcome::refused_by_the_gate:
                EXPECT_EQ(run.result, -1);
                EXPECT_EQ(run.error, kErrnoBefore) << "the gate refuses before the factor is looked at";
                EXPECT_TRUE(run.exchanges.empty()) << run.describe();
                break;
        }
    }
}

// NaN / 2.0 is still NaN, and it is sent with a success result: only the factor is checked, not
// the caller's value.
TEST(Setpoints, TheCallersOwnValueIsNotValidated) {
    const SimRoot root = SimRoot::make_fresh();
    root.set_calibration("[BPM1]\nScale_X = 2.0\n");
    const auto run = vorntest::run_command(root, LEVEL_OPERATOR, [](VornLib& lib, Report&) {
        return lib.setSetpoint(0, std::numeric_limits<double>::quiet_NaN());
    });
    ASSERT_TRUE(run.client.ok()) << run.describe();
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(vorntest::sent_exactly(
        run.exchanges, {"00020002 00000000 000000000000f87f 0000000000000000 0000000000000000"}));
}

TEST(Setpoints, AFailedReadStillConvertsWhatTheBufferHoldsAndKeepsTheExchangesErrno) {
    struct Case {
        const char* calibration;  // null: no calibration file
        FailedReply reply;
        double value;
    };
    // The unit's device value 0.7 times 3.0 is 2.0999999999999996; 0.0 is the
    // buffer as sent.
    const char* const x_3 = "[BPM1]\nScale_X = 3.0\n";
    // as_sent leaves the buffer holding the value sent, 0.0, while scripted_bytes lets the
    // scripted 0.7 through. Either way the buffer's value is still multiplied by the X factor, or
    // passed on unchanged without calibration.
    const Case cases[] = {
        {x_3, FailedReply::as_sent, 0.0},
        {nullptr, FailedReply::as_sent, 0.0},
        {x_3, FailedReply::scripted_bytes, 0x1.0ccccccccccccp+1},
        {nullptr, FailedReply::scripted_bytes, 0.7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.calibration ? c.calibration : "no calibration file")
                     << (c.reply == FailedReply::as_sent ? " as sent" : " scripted bytes"));
        const SimRoot root = vorntest::fresh_root_with_calibration(c.calibration);
        const MailboxControl mailbox(root);
        mailbox.script_reply(vorn::CMD_SETPOINT_GET, 8,
                             {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0xe6, 0x3f});  // 0.7
        // Makes the exchange fail with EIO. The conversion that follows must not replace that
        // errno, and the call still returns -1.
        mailbox.script_failure(1, EIO, c.reply);
        const auto run = vorntest::run_command(root, LEVEL_VIEW, [](VornLib& lib, Report& report) {
            double value = -9;
            const int result = lib.getSetpoint(0, &value);
            report.put_values("value", &value, 1);
            return result;
        });
        ASSERT_TRUE(run.client.ok()) << run.describe();
        EXPECT_EQ(run.result, -1);
        EXPECT_EQ(run.error, EIO);
        EXPECT_EQ(bits_of(run.client.values<double>("value").at(0)), bits_of(c.value));
    }
}

TEST(Setpoints, AReadWithoutOutputStillMakesTheExchangeAndReturnsItsResult) {
    const SimRoot root = SimRoot::make_fresh();
    // The scripted result 3 is neither 0 nor -1, so getting it back shows that getSetpoint passes
    // the exchange's result through even with a null output.
    MailboxControl(root).script_result(1, 3);
    const auto run = vorntest::run_command(root, LEVEL_VIEW, [](VornLib& lib, Report&) {
        return lib.getSetpoint(0, nullptr);
    });
    ASSERT_TRUE(run.client.ok()) << run.describe();
    EXPECT_EQ(run.result, 3);
    EXPECT_EQ(run.exchanges.size(), 1u);
}

TEST(PidStatus, IsTheSignExtendedStatusByteAlsoAfterAFailedExchange) {
    struct Case {
        std::uint8_t status_byte;
        std::optional<FailedReply> failure;  // none: the exchange succeeds
        int expected;
    };
    // The byte is read as signed: 0xff gives -1, 0x80 gives -128 and 0x9c (156) gives 156 - 256 =
    // -100, while 0x7f stays 127. A failed exchange still yields the byte the buffer holds, not an
    // error code: 0 when it is left as sent, the scripted byte otherwise.
    for (const Case c : {Case{0xff, std::nullopt, -1}, Case{0x7f, std::nullopt, 127},
                         Case{0x80, std::nullopt, -128}, Case{0x00, std::nullopt, 0},
                         Case{0x55, FailedReply::as_sent, 0},
                         Case{0x9c, FailedReply::scripted_bytes, -100}}) {
        SCOPED_TRACE(testing::Message() << "status byte " << int{c.status_byte}
                                        << (c.failure ? " failed exchange" : ""));
        const SimRoot root = SimRoot::make_fresh();
        const MailboxControl mailbox(root);
        mailbox.script_reply(vorn::CMD_PID_STATUS_GET, 4, {c.status_byte});
        if (c.failure) {
            mailbox.script_failure(1, EIO, *c.failure);
        }
        const auto run = vorntest::run_command(root, LEVEL_VIEW, [](VornLib& lib, Report&) {
            return lib.getPIDstatus();
        });
        ASSERT_TRUE(run.client.ok()) << run.describe();
        EXPECT_EQ(run.result, c.expected);
        // Exactly one exchange, with no calibration fetch counted for the status.
        EXPECT_EQ(run.exchanges.size(), 1u);
    }
}

}  // namespace
