// When a stop is cut short, and what it then says it lost: the stop's own budget, the longer
// one of what follows the messages once they are written in time, and the C library's exit
// once main has ended.
#include <SignalWatcher.h>

#include <gtest/gtest.h>

namespace {

using Cut = SignalWatcher::Cut;

struct CutOffCase {
	const char* name;
	int64 finishingAt; // 0: the messages are not written yet
	int64 endedAt;     // 0: main has not ended
	SignalWatcher::CutOff cutOff;
};

// The stop comes at 5,000,000 µs; its budget is 40 ms, what follows the messages has 1 s, the
// C library's exit 40 ms.
const CutOffCase kCutOffCases[] = {
    {"MessagesNotWritten", 0, 0, {5040000, Cut::kMessages}},
    {"MessagesWrittenRightAfterTheStop", 5000001, 0, {6000001, Cut::kFinishing}},
    {"MessagesWrittenJustWithinTheBudget", 5000000 + 39999, 0, {6039999, Cut::kFinishing}},
    // Too late: the stop's budget ran out before the messages were written.
    {"MessagesWrittenAsTheBudgetEnds", 5040000, 0, {5040000, Cut::kMessages}},
    {"MessagesWrittenAfterTheBudget", 5100000, 0, {5040000, Cut::kMessages}},
    // A stop while the picture is drawn at the end of a session that ended by itself: the
    // picture's budget counts from the stop.
    {"StopWhileFinishing", 4700000, 0, {6000000, Cut::kFinishing}},
    // Once main has ended, its exit has the stop's budget from then, and nothing to say.
    {"EndedWhileFinishing", 5010000, 5300000, {5340000, Cut::kNothing}},
    {"EndedBeforeTheStop", 4700000, 4800000, {5040000, Cut::kNothing}},
    {"EndedAfterTheFinishingBudget", 5010000, 6010001, {6010000, Cut::kFinishing}},
    {"EndedAfterTheStopBudget", 0, 5050000, {5040000, Cut::kMessages}},
};

class SignalWatcherCutOff : public testing::TestWithParam<CutOffCase> {};

TEST_P(SignalWatcherCutOff, CountsFromTheStopTheMessagesEndOrMainsEnd)
{
	const CutOffCase& c = GetParam();
	SignalWatcher::CutOff got = SignalWatcher::CutOffAt(5000000, c.finishingAt, c.endedAt);
	EXPECT_EQ(got.at, c.cutOff.at);
	EXPECT_EQ(int(got.what), int(c.cutOff.what));
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalWatcherCutOff, testing::ValuesIn(kCutOffCases),
                         [](const testing::TestParamInfo<CutOffCase>& info) {
	                         return std::string(info.param.name);
                         });

} // namespace
