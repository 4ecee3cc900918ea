// The line splitting of e2e-stamp: a message line must come out whole, once, however the
// pipe cut it into reads.
#include "LineSplitter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct SplitCase {
	const char* name;
	std::vector<std::string> chunks;          // what successive reads returned
	std::vector<std::string> linesAfterFeeds; // lines out of Feed, in order
	std::vector<std::string> linesAtEnd;      // lines out of Finish
};

class LineSplitterTest : public testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitterTest, GivesEachLineWholeAndOnce)
{
	const SplitCase& c = GetParam();
	e2e::LineSplitter splitter;
	std::vector<std::string> lines;
	auto collect = [&](std::string_view line) { lines.emplace_back(line); };
	for (const std::string& chunk : c.chunks)
		splitter.Feed(chunk, collect);
	EXPECT_EQ(lines, c.linesAfterFeeds);
	lines.clear();
	splitter.Finish(collect);
	EXPECT_EQ(lines, c.linesAtEnd);
	EXPECT_EQ(splitter.Pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, LineSplitterTest,
    testing::Values(
        SplitCase{"SeveralLinesInOneRead", {"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}, {}},
        SplitCase{"LineCutAcrossThreeReads",
                  {"B_MOUSE_MO", "VED x=0.", "5\nB_M"},
                  {"B_MOUSE_MOVED x=0.5"},
                  {"B_M"}},
        SplitCase{"ReadEndsExactlyAtNewline", {"one\n", "two\n"}, {"one", "two"}, {}},
        SplitCase{"EmptyLinesKept", {"\n\nx\n"}, {"", "", "x"}, {}},
        SplitCase{"NewlineAloneEndsPendingLine", {"abc", "\n"}, {"abc"}, {}},
        SplitCase{"EmptyReadChangesNothing", {"ab", "", "c\n"}, {"abc"}, {}},
        SplitCase{"NothingAtAll", {}, {}, {}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

} // namespace
