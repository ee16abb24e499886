// Tuning commands of the feedback controller: the bytes of every message,
// who may send them, and the sequences that stop at the first failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "vorn_protocol/mailbox.h"
#include "mailbox_check.h"

namespace {
using vornsim::MailboxControl;
using vornsim::SimRoot;
using vorntest::Access;
using vorntest::Report;
using vorntest::VornLib;

// Passed as a controller parameter in the byte test, next to a negative, a zero and an infinite
// value, so that non-finite input is also pinned down message by message.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Shared by the byte, access and sequence tests, so that all three exercise the same call: channel
// 1 and the eight parameters 1.0 to 8.0.
int set_pid_params(VornLib& lib) {
    return lib.setPIDparams(1, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0);
}

// Shared in the same way for setOffset, with three distinct values.
int set_offsets(VornLib& lib) {
    return lib.setOffset(1.0, 2.0, 3.0);
}

// The four messages set_pid_params must send, in order; the sequence tests also take prefixes of
// this list as what a run that fails part-way may have sent.
const std::vector<std::string> kPidParamsMessages{
    "00010002 01000000 000000000000f03f 0000000000000040 0000000000000840",
    "00010002 01100000 0000000000001040 0000000000001440 0000000000000000",
    "00010002 01200000 0000000000001840 0000000000001c40 0000000000002040",
    "00080002 01000000 0000000000000000 0000000000000000 0000000000000000",
};

// The three messages set_offsets must send, used the same way as the list above.
const std::vector<std::string> kOffsetMessages{
    "00050002 00000000 000000000000f03f 0000000000000000 0000000000000000",
    "00050002 01000000 0000000000000040 0000000000000000 0000000000000000",
    "00050002 02000000 0000000000000840 0000000000000000 0000000000000000",
};

TEST(ControllerTuning, EachCommandSendsExactlyItsBytes) {
    vorntest::expect_sends({
        {"setPIDparams(1, 1..8)", LEVEL_EXPERT, set_pid_params, kPidParamsMessages},
        {"setPIDparams(-1, NaN, -1.5, 0, inf, ...)", LEVEL_EXPERT,
         [](VornLib& lib) {
             // The cast lets a negative channel reach the call, next to a NaN, a negative, a zero
             // and an infinite parameter.
             return lib.setPIDparams(static_cast<char>(-1), kNaN, -1.5, 0.0, INFINITY, 0.5, 0.25, -2.0, 0.0);
         },
         {"00010002 ff000000 000000000000f87f 000000000000f8bf 0000000000000000",
          "00010002 ff100000 000000000000f07f 000000000000e03f 0000000000000000",
          "00010002 ff200000 000000000000d03f 00000000000000c0 0000000000000000",
          "00080002 ff000000 0000000000000000 0000000000000000 0000000000000000"}},
        {"setPIDconf(0x5a)", LEVEL_OPERATOR, [](VornLib& lib) { return lib.setPIDconf(0x5a); },
         {"00030002 5a000000 0000000000000000 0000000000000000 0000000000000000"}},
        {"setPIDconf(0x80)", LEVEL_EXPERT, [](VornLib& lib) { return lib.setPIDconf(static_cast<char>(0x80)); },
         {"00030002 80000000 0000000000000000 0000000000000000 0000000000000000"}},
        {"getPIDconf(&conf)", LEVEL_VIEW,
         [](VornLib& lib) {
             // Preset to a mark, so the call starts with a byte that differs from what it writes.
             char conf = 'x';
             return lib.getPIDconf(&conf);
         },
         {"01030002 00000000 0000000000000000 0000000000000000 0000000000000000"}},
        {"setPIDoutSel(1, 2, 3)", LEVEL_EXPERT, [](VornLib& lib) { return lib.setPIDoutSel(1, 2, 3); },
         {"000a0002 00000000 0102030000000000 0000000000000000 0000000000000000"}},
        {"setROC(-1, 1.5, -2.0)", LEVEL_EXPERT,
         [](VornLib& lib) { return lib.setROC(static_cast<char>(-1), 1.5, -2.0); },
         {"00060002 ff000000 000000000000f83f 00000000000000c0 0000000000000000"}},
        {"setOffset(1.0, 2.0, 3.0)", LEVEL_EXPERT, set_offsets, kOffsetMessages},
    });
}

// Each entry's count equals the number of messages the command sends in the byte test: four for
// setPIDparams, three for setOffset and one for each of the rest.
TEST(ControllerTuning, OnlyTheConfigurationIsOpenToOperatorsAndItsReadingToAll) {
    // Captured by reference for the getPIDconf entry; its contents are not checked here.
    char conf = 0;
    vorntest::expect_gates({
        {"setPIDparams", Access::expert_only, 4, set_pid_params},
        {"setPIDconf", Access::any_login, 1, [](VornLib& lib) { return lib.setPIDconf(3); }},
        {"getPIDconf", Access::any_level, 1, [&](VornLib& lib) { return lib.getPIDconf(&conf); }},
        {"setPIDoutSel", Access::expert_only, 1, [](VornLib& lib) { return lib.setPIDoutSel(1, 2, 3); }},
        {"setROC", Access::expert_only, 1, [](VornLib& lib) { return lib.setROC(0, 1.0, 2.0); }},
        {"setOffset", Access::expert_only, 3, set_offsets},
    });
}

// Pairs a multi-message command with the messages it sends, so both sequence tests run over the
// same commands and the same expected bytes.
struct Sequence {
    const char* name;
    std::function<int(VornLib&)> make;
    std::vector<std::string> messages;
};

const Sequence kSequences[] = {
    {"setPIDparams", set_pid_params, kPidParamsMessages},
    {"setOffset", set_offsets, kOffsetMessages},
};

TEST(ControllerTuning, ASequenceStopsAtItsFirstFailedMessageAndReturnsThatFailure) {
    for (const Sequence& sequence : kSequences) {
        // failing is the 1-based number of the exchange that fails; for setPIDparams with failing
        // = 2, only the first two messages may have been sent, and the call returns -1 with EBUSY.
        for (std::size_t failing = 1; failing <= sequence.messages.size(); ++failing) {
            SCOPED_TRACE(testing::Message() << sequence.name << " failing at message " << failing);
            // A fresh root for each case, so a failure scripted for an earlier case cannot carry
            // over into this one.
            const SimRoot root = SimRoot::make_fresh();
            MailboxControl(root).script_failure(failing, EBUSY);
            const auto run = vorntest::run_command(root, LEVEL_EXPERT, [&](VornLib& lib, Report&) {
                return sequence.make(lib);
            });
            ASSERT_TRUE(run.client.ok()) << run.describe();
            EXPECT_EQ(run.result, -1);
            EXPECT_EQ(run.error, EBUSY);
            // The expected messages up to and including the one that failed.
            const std::vector<std::string> sent(sequence.messages.begin(),
                                                sequence.messages.begin() + static_cast<long>(failing));
            EXPECT_TRUE(vorntest::sent_exactly(run.exchanges, sent));
        }
    }
}

TEST(ControllerTuning, ASequenceOfAcceptedMessagesReturnsItsLastResult) {
    for (const Sequence& sequence : kSequences) {
        SCOPED_TRACE(sequence.name);
        const SimRoot root = SimRoot::make_fresh();
        const MailboxControl mailbox(root);
        // Positive results are successes too and must not stop the sequence.
        for (std::size_t number = 1; number <= sequence.messages.size(); ++number) {
            // Exchange n answers 10 + n, so every result differs and the returned value shows
            // which exchange it came from.
            mailbox.script_result(number, static_cast<int>(10 + number));
        }
        const auto run = vorntest::run_command(root, LEVEL_EXPERT, [&](VornLib& lib, Report&) {
            return sequence.make(lib);
        });
        ASSERT_TRUE(run.client.ok()) << run.describe();
        // For setPIDparams the last of its four exchanges answers 14; for setOffset the last of
        // its three answers 13.
        EXPECT_EQ(run.result, static_cast<int>(10 + sequence.messages.size()));
        EXPECT_TRUE(vorntest::sent_exactly(run.exchanges, sequence.messages));
    }
}

TEST(PidConfiguration, IsReadBackAsWrittenAndStoredEvenAfterAFailedExchange) {
    const SimRoot root = SimRoot::make_fresh();
    // The third exchange fails: setPIDconf makes the first, the first getPIDconf the second, and
    // the second getPIDconf the third.
    MailboxControl(root).script_failure(3, EIO);
    const auto run = vorntest::run_command(root, LEVEL_OPERATOR, [](VornLib& lib, Report& report) {
        // Its result is not checked; only the configuration it writes is read back afterwards.
        lib.setPIDconf(static_cast<char>(0xa5));
        char conf = 'x';
        report.put("result_read", lib.getPIDconf(&conf));
        report.put("read", static_cast<unsigned char>(conf));
        conf = 'x';
        report.put("result_failed", lib.getPIDconf(&conf));
        report.put("failed", static_cast<unsigned char>(conf));
        // The fourth exchange; the expected result of 0 shows that it still goes out when the
        // output pointer is null.
        return lib.getPIDconf(nullptr);
    });
    ASSERT_TRUE(run.client.ok()) << run.describe();
    EXPECT_EQ(run.client.integer("result_read"), 0);
    EXPECT_EQ(run.client.integer("read"), 0xa5);
    EXPECT_EQ(run.client.integer("result_failed"), -1);
    EXPECT_EQ(run.client.integer("failed"), 0) << "byte 4 of the buffer as sent";
    EXPECT_EQ(run.result, 0) << "a null pointer still makes the exchange";
    // One setPIDconf plus three getPIDconf calls.
    EXPECT_EQ(run.exchanges.size(), 4u) << run.describe();
}

TEST(PidConfiguration, AFailedExchangeThatHandsBackReplyBytesStoresThem) {
    const SimRoot root = SimRoot::make_fresh();
    const MailboxControl mailbox(root);
    // The reply to the configuration read carries 0x5c at offset 4, the byte that getPIDconf
    // stores.
    mailbox.script_reply(vorn::CMD_PID_CONF_GET, 4, {0x5c});
    // The first exchange fails but still hands back the scripted reply, so the stored byte must
    // come from the reply rather than from the message as sent.
    mailbox.script_failure(1, EIO, vornsim::FailedReply::scripted_bytes);
    const auto run = vorntest::run_command(root, LEVEL_VIEW, [](VornLib& lib, Report& report) {
        char conf = 'x';
        const int result = lib.getPIDconf(&conf);
        report.put("conf", static_cast<unsigned char>(conf));
        return result;
    });
    ASSERT_TRUE(run.client.ok()) << run.describe();
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.error, EIO);
    EXPECT_EQ(run.client.integer("conf"), 0x5c);
}

}  // namespace
