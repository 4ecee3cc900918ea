// The thinning of a session's lines: which positions a drawing goes to, exactly.
#include "LineThinner.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Spot = LineThinner::Spot;

// Starts at the first position, adds the others, finishes: the positions drawn to, in order.
std::vector<Spot> thin(const std::vector<Spot>& line)
{
	LineThinner thinner;
	std::vector<Spot> drawn;
	thinner.Start(line.front());
	Spot to{};
	for (size_t i = 1; i < line.size(); i++) {
		if (thinner.Add(line[i], &to))
			drawn.push_back(to);
	}
	if (thinner.Finish(&to))
		drawn.push_back(to);
	return drawn;
}

std::string show(const std::vector<Spot>& spots)
{
	std::string out;
	for (const Spot& s : spots)
		out += "(" + std::to_string(s.x) + ", " + std::to_string(s.y) + ") ";
	return out;
}

struct Case {
	const char* what;
	std::vector<Spot> line;
	std::vector<Spot> drawn;
};

void PrintTo(const Case& c, std::ostream* out)
{
	*out << c.what;
}

class LineThinnerCases : public ::testing::TestWithParam<Case> {};

TEST_P(LineThinnerCases, DrawsToTheRightPositions)
{
	const Case& c = GetParam();
	std::vector<Spot> drawn = thin(c.line);
	ASSERT_EQ(drawn.size(), c.drawn.size()) << c.what << ": drew to " << show(drawn);
	for (size_t i = 0; i < drawn.size(); i++) {
		EXPECT_EQ(drawn[i].x, c.drawn[i].x) << c.what << ", position " << i << ": drew to " << show(drawn);
		EXPECT_EQ(drawn[i].y, c.drawn[i].y) << c.what << ", position " << i << ": drew to " << show(drawn);
	}
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineThinnerCases,
    ::testing::Values(
        Case{"one segment", {{10, 20}, {30, 45}}, {{30, 45}}},
        Case{"a straight line: only its end", {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, {{3, 0}}},
        // 0.25 from the segment that replaces it is near enough; 0.26 is not.
        Case{"just within the tolerance", {{0, 0}, {1, 0.25}, {2, 0}}, {{2, 0}}},
        Case{"just beyond the tolerance", {{0, 0}, {1, 0.26}, {2, 0}}, {{1, 0.26}, {2, 0}}},
        Case{"a corner", {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}}, {{2, 0}, {2, 2}}},
        // (1, 0.24) is left out for the segment to (2, 0); the segment to (3, -0.3) would
        // pass 0.34 from it, so the line goes to (2, 0) although (2, 0) itself lies within
        // 0.2 of that segment.
        Case{"a position left out before is kept in view",
             {{0, 0}, {1, 0.24}, {2, 0}, {3, -0.3}},
             {{2, 0}, {3, -0.3}}},
        // A pen resting in place, with a jitter of a tenth of a pixel.
        Case{"a pen at rest", {{5, 5}, {5.1, 5}, {5, 5.1}, {5, 5}, {5.1, 5.1}, {5, 5}}, {{5, 5}}},
        // Going out and back the same way: the far end stays.
        Case{"a spike", {{0, 0}, {0, -1}, {0, -2}, {0, -1}, {0, 0}}, {{0, -2}, {0, 0}}}));

TEST(LineThinner, LeavesOutAtMostSixteenPositionsInARow)
{
	// A straight line of 40 positions after its start: the 17th, the 34th and the last are
	// drawn to.
	std::vector<Spot> line;
	for (int k = 0; k <= 40; k++)
		line.push_back({double(k), 0.0});
	std::vector<Spot> drawn = thin(line);
	ASSERT_EQ(drawn.size(), 3u) << show(drawn);
	EXPECT_EQ(drawn[0].x, 17.0);
	EXPECT_EQ(drawn[1].x, 34.0);
	EXPECT_EQ(drawn[2].x, 40.0);
}

TEST(LineThinner, StartForgetsWhatWasPendingAndFinishEndsTheLine)
{
	LineThinner thinner;
	Spot to{-1, -1};
	thinner.Start({0, 0});
	EXPECT_FALSE(thinner.Finish(&to)) << "a line of its start alone draws nothing";
	EXPECT_FALSE(thinner.Add({1, 0}, &to));
	EXPECT_FALSE(thinner.Add({2, 0}, &to));
	thinner.Start({50, 50}); // the pending (2, 0) is forgotten
	EXPECT_FALSE(thinner.Add({51, 50}, &to));
	ASSERT_TRUE(thinner.Finish(&to));
	EXPECT_EQ(to.x, 51.0);
	EXPECT_EQ(to.y, 50.0);
	EXPECT_FALSE(thinner.Finish(&to)) << "finished already";
}

} // namespace
