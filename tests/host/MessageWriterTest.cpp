// The line writer against real pipes: a polling thread never waits for a reader that stopped
// (live: the oldest are dropped and the stream says how many where it resumes; replay: the
// wait for room that a stop ends), the lines written on the polling thread itself while
// nothing is queued, every line whole whatever the reader does, a reader that goes away, and
// the descriptor we were given left as it was.
#include "MessageWriter.h"

#include <AppDefs.h>
#include <Message.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Eventually.h"
#include "OutputChannel.h"
#include "TempDir.h"

namespace {

using testing_support::eventually;

// A pipe whose write end is given to the writer; the test reads the other end when it
// likes. Its room is one page, so that a few lines fill it.
class Pipe {
public:
	Pipe()
	{
		int fds[2];
		EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
		fRead = fds[0];
		fWrite = fds[1];
		EXPECT_GT(fcntl(fWrite, F_SETPIPE_SZ, 4096), 0);
	}
	~Pipe()
	{
		CloseRead();
		if (fWrite >= 0)
			close(fWrite);
	}
	int WriteEnd() const { return fWrite; }
	void CloseRead()
	{
		if (fRead >= 0)
			close(fRead);
		fRead = -1;
	}
	// Everything there is now, without waiting.
	std::string ReadAvailable()
	{
		std::string out;
		char buffer[65536];
		while (true) {
			pollfd fd = {fRead, POLLIN, 0};
			if (poll(&fd, 1, 0) <= 0)
				return out;
			ssize_t length = read(fRead, buffer, sizeof(buffer));
			if (length <= 0)
				return out;
			out.append(buffer, size_t(length));
		}
	}
	// Reads until the text holds count line feeds (or the guard passes).
	std::string ReadLines(size_t count)
	{
		std::string out;
		eventually([&] {
			out += ReadAvailable();
			return size_t(std::count(out.begin(), out.end(), '\n')) >= count;
		});
		return out;
	}

private:
	int fRead = -1;
	int fWrite = -1;
};

BMessage numbered(int32 sequence)
{
	BMessage message(B_MOUSE_MOVED);
	message.AddInt32("seq", sequence);
	return message;
}

std::vector<std::string> lines_of(const std::string& text)
{
	std::vector<std::string> lines;
	size_t at = 0;
	for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
		lines.push_back(text.substr(at, end - at));
	return lines;
}

// "B_MOUSE_MOVED seq=N" gives N; anything else -1.
int sequence_of(const std::string& line)
{
	const std::string prefix = "B_MOUSE_MOVED seq=";
	if (line.compare(0, prefix.size(), prefix) != 0)
		return -1;
	return std::stoi(line.substr(prefix.size()));
}

TEST(MessageWriter, WhileNothingIsQueuedTheCallingThreadWritesTheLineItself)
{
	Pipe pipe;
	OutputChannel output(pipe.WriteEnd());
	// No writer thread at all: what reaches the pipe was written by Consume.
	MessageWriter writer(output, MessageWriter::Format::kText, MessageWriter::Policy::kLatest);
	writer.Consume(numbered(7));
	EXPECT_EQ(pipe.ReadAvailable(), "B_MOUSE_MOVED seq=7\n");
	writer.Consume(numbered(8));
	EXPECT_EQ(pipe.ReadAvailable(), "B_MOUSE_MOVED seq=8\n");
	EXPECT_EQ(writer.Written(), 2u);
}

// A reader that stops reading: the polling threads go on at once, the newest lines wait, the
// oldest are dropped, and where the stream resumes one line says how many.
TEST(MessageWriter, LiveDropsTheOldestAndSaysHowManyWhereTheStreamResumes)
{
	const int kMessages = 2000;
	const size_t kQueue = 8;
	for (enum MessageWriter::Format format : {MessageWriter::Format::kText, MessageWriter::Format::kJson}) {
		bool json = format == MessageWriter::Format::kJson;
		SCOPED_TRACE(json ? "json" : "text");
		Pipe pipe;
		OutputChannel output(pipe.WriteEnd());
		MessageWriter used(output, format, MessageWriter::Policy::kLatest, kQueue);
		ASSERT_TRUE(used.Start());

		std::atomic<bool> done{false};
		std::thread polling([&] {
			for (int i = 0; i < kMessages; i++)
				used.Consume(numbered(i));
			done = true;
		});
		// Nothing reads meanwhile: the thread must not wait for that.
		ASSERT_TRUE(eventually([&] { return done.load(); })) << "a polling thread waited for the reader";
		polling.join();

		// The reader comes back: the queued lines follow.
		std::string out;
		ASSERT_TRUE(eventually([&] {
			out += pipe.ReadAvailable();
			return used.Written() + used.Dropped() == uint64(kMessages);
		}));
		out += pipe.ReadAvailable();
		std::vector<std::string> lines = lines_of(out);
		ASSERT_FALSE(lines.empty());
		EXPECT_EQ(out.back(), '\n');

		// The messages in order; wherever some are missing, a note right there says how many;
		// the newest kQueue come last.
		auto note_count = [&](const std::string& line) -> int64_t {
			const std::string head = json ? "{\"what\":\"DROPPED\",\"count\":" : "DROPPED count=";
			if (line.compare(0, head.size(), head) != 0)
				return -1;
			return std::stoll(line.substr(head.size()));
		};
		auto message_number = [&](const std::string& line) -> int {
			if (!json)
				return sequence_of(line);
			const std::string head =
			    "{\"what\":\"B_MOUSE_MOVED\",\"device\":null,\"fields\":[[\"seq\",\"int32\",";
			return line.compare(0, head.size(), head) == 0 ? std::stoi(line.substr(head.size())) : -1;
		};
		int64_t next = 0, notes = 0, noteTotal = 0, pending = 0;
		for (size_t i = 0; i < lines.size(); i++) {
			if (int64_t count = note_count(lines[i]); count >= 0) {
				EXPECT_GT(count, 0) << "line " << i;
				pending += count;
				noteTotal += count;
				notes++;
				continue;
			}
			int number = message_number(lines[i]);
			ASSERT_GE(number, 0) << "line " << i << ": " << lines[i];
			EXPECT_EQ(number, next + pending)
			    << "line " << i << ": a gap without its note, or a note too many";
			next = number + 1;
			pending = 0;
		}
		EXPECT_EQ(next, kMessages) << "the newest message is written";
		EXPECT_GE(notes, 1);
		EXPECT_EQ(uint64(noteTotal), used.Dropped());
		EXPECT_EQ(used.Written() + used.Dropped(), uint64(kMessages));
		size_t tail = 0;
		while (tail < lines.size() && note_count(lines[lines.size() - 1 - tail]) < 0)
			tail++;
		EXPECT_GE(tail, kQueue) << "the queued newest follow the last note";
		used.Finish();
		EXPECT_EQ(used.Unwritten(), 0u);
	}
}

// Replay: every message, in order, at the pace of a slow reader.
TEST(MessageWriter, ReplayWritesEveryMessageAtTheReadersPace)
{
	const int kMessages = 60000; // several blocks of lines
	Pipe pipe;
	OutputChannel output(pipe.WriteEnd());
	MessageWriter writer(output, MessageWriter::Format::kText, MessageWriter::Policy::kComplete, 1);
	ASSERT_TRUE(writer.Start());
	std::thread polling([&] {
		for (int i = 0; i < kMessages; i++)
			writer.Consume(numbered(i));
		writer.Drain();
	});
	std::string out = pipe.ReadLines(size_t(kMessages));
	polling.join();
	writer.Finish();
	std::vector<std::string> lines = lines_of(out);
	ASSERT_EQ(lines.size(), size_t(kMessages));
	for (int i = 0; i < kMessages; i++)
		ASSERT_EQ(sequence_of(lines[size_t(i)]), i) << "line " << i;
	EXPECT_EQ(writer.Dropped(), 0u);
	EXPECT_EQ(writer.Unwritten(), 0u);
}

// Replay: the writer thread makes the lines of the messages that polling threads keep for it.
// Messages of every shape (strings, floats, many fields with long names that spill past the
// message's own room) from two threads at once come out once each, whole, each thread's in
// its order, as the line of that message.
TEST(MessageWriter, ReplayLinesAreThoseOfTheMessagesKeptForTheWriter)
{
	const int kPerThread = 2000; // several blocks
	// Runs of eight messages with the same fields (whose values alone the block keeps after
	// the first), of either thread, what codes and values changing within a run; strings,
	// field counts and messages spilled to the heap changing between runs.
	auto message_of = [](int thread, int i) {
		BMessage message(i % 3 == 0 ? B_MOUSE_DOWN : B_MOUSE_MOVED);
		message.AddInt32("thread", thread);
		message.AddInt32("seq", i);
		message.AddString("s", std::string(size_t((i / 8) % 40), char('a' + (i / 8) % 26)).c_str());
		message.AddFloat("x", float(i) / 7.0f);
		if (i % 250 == 249) {
			for (int k = 0; k < 20; k++)
				message.AddInt64(("a_field_with_a_long_name_" + std::to_string(k)).c_str(), int64(k) * i);
		}
		return message;
	};
	auto line_of = [](const BMessage& message) {
		fmt::memory_buffer out;
		MessageWriter::Format(message, MessageWriter::Format::kJson, out);
		return std::string(out.data(), out.size());
	};
	Pipe pipe;
	OutputChannel output(pipe.WriteEnd());
	MessageWriter writer(output, MessageWriter::Format::kJson, MessageWriter::Policy::kComplete);
	ASSERT_TRUE(writer.Start());
	std::vector<std::thread> polling;
	polling.reserve(2);
	for (int t = 0; t < 2; t++) {
		polling.emplace_back([&, t] {
			for (int i = 0; i < kPerThread; i++)
				writer.Consume(message_of(t, i));
		});
	}
	// The reader reads meanwhile: the polling threads go at its pace.
	std::thread drain([&] {
		for (std::thread& thread : polling)
			thread.join();
		writer.Drain();
	});
	std::string out = pipe.ReadLines(2 * size_t(kPerThread));
	// Lines that never came fail below; nothing waits for them.
	writer.Interrupt();
	drain.join();
	writer.Finish();
	std::vector<std::string> lines = lines_of(out);
	ASSERT_EQ(lines.size(), 2 * size_t(kPerThread));
	int next[2] = {0, 0};
	for (const std::string& line : lines) {
		int thread = line.find(R"(["thread","int32",1])") != std::string::npos ? 1 : 0;
		ASSERT_LT(next[thread], kPerThread);
		ASSERT_EQ(line, line_of(message_of(thread, next[thread]))) << "thread " << thread;
		next[thread]++;
	}
	EXPECT_EQ(next[0], kPerThread);
	EXPECT_EQ(next[1], kPerThread);
	EXPECT_EQ(writer.Written(), uint64(2 * kPerThread));
	EXPECT_EQ(writer.Unwritten(), 0u);
}

// Replay with a reader that stopped: the polling thread waits for room, a stop ends that
// wait, and the end leaves only whole lines and says how many were not written.
TEST(MessageWriter, AStopEndsTheWaitForAStalledReaderAndLeavesOnlyWholeLines)
{
	Pipe pipe;
	OutputChannel output(pipe.WriteEnd());
	MessageWriter writer(output, MessageWriter::Format::kJson, MessageWriter::Policy::kComplete, 1);
	ASSERT_TRUE(writer.Start());
	std::atomic<int> consumed{0};
	std::thread polling([&] {
		for (int i = 0; i < 100000; i++) {
			writer.Consume(numbered(i));
			consumed = i + 1;
		}
	});
	// It fills the pipe and the queue, then waits.
	int seen = -1;
	ASSERT_TRUE(eventually([&] {
		int now = consumed.load();
		bool still = now == seen && now > 0;
		seen = now;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		return still;
	}));
	EXPECT_LT(consumed.load(), 100000) << "nothing waited for the reader";
	writer.Interrupt();
	polling.join();
	writer.Finish();

	std::string out = pipe.ReadAvailable();
	ASSERT_FALSE(out.empty());
	EXPECT_EQ(out.back(), '\n') << "a torn last line";
	std::vector<std::string> lines = lines_of(out);
	EXPECT_EQ(writer.Written(), lines.size());
	EXPECT_EQ(writer.Written() + writer.Unwritten(), 100000u);
	for (size_t i = 0; i < lines.size(); i++)
		ASSERT_NE(lines[i].find("[\"seq\",\"int32\"," + std::to_string(i) + "]"), std::string::npos) << i;
}

TEST(MessageWriter, AReaderThatGoesAwayFailsTheOutputOnceAndNothingWaitsAfterIt)
{
	// As input-host does: a write to a pipe without a reader fails with EPIPE.
	signal(SIGPIPE, SIG_IGN);
	for (MessageWriter::Policy policy : {MessageWriter::Policy::kLatest, MessageWriter::Policy::kComplete}) {
		SCOPED_TRACE(policy == MessageWriter::Policy::kLatest ? "live" : "replay");
		Pipe pipe;
		OutputChannel output(pipe.WriteEnd());
		MessageWriter writer(output, MessageWriter::Format::kText, policy, 1);
		std::atomic<int> failures{0};
		writer.SetOnFailure([&] { failures++; });
		ASSERT_TRUE(writer.Start());
		pipe.CloseRead();
		std::atomic<bool> done{false};
		std::thread polling([&] {
			for (int i = 0; i < 50000; i++)
				writer.Consume(numbered(i));
			done = true;
		});
		ASSERT_TRUE(eventually([&] { return done.load(); }));
		polling.join();
		writer.Finish();
		EXPECT_TRUE(writer.Failed());
		EXPECT_EQ(writer.FailureErrno(), EPIPE);
		EXPECT_EQ(failures.load(), 1);
	}
}

// The descriptor we are given is shared with the shell and others: its flags stay as they
// are; what may stall is written without waiting, what may not is written as it is.
TEST(OutputChannel, LeavesTheGivenDescriptorsFlagsAndKnowsWhatMayStall)
{
	Pipe pipe;
	int before = fcntl(pipe.WriteEnd(), F_GETFL);
	{
		OutputChannel output(pipe.WriteEnd());
		EXPECT_TRUE(output.MayStall());
		EXPECT_EQ(output.WholeWriteLimit(), size_t(PIPE_BUF));
		std::string page(8192, 'x');
		ssize_t first = output.Write(page.data(), page.size());
		EXPECT_GT(first, 0);
		EXPECT_EQ(output.Write(page.data(), page.size()), -EAGAIN) << "a full pipe held the writer";
		EXPECT_EQ(fcntl(pipe.WriteEnd(), F_GETFL), before);
	}
	EXPECT_EQ(fcntl(pipe.WriteEnd(), F_GETFL), before);

	TempDir temp("output");
	int file = open(temp.Child("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	ASSERT_GE(file, 0);
	{
		OutputChannel output(file);
		EXPECT_FALSE(output.MayStall());
		EXPECT_EQ(output.WholeWriteLimit(), 0u);
		EXPECT_EQ(output.Write("abc\n", 4), 4);
	}
	close(file);
}

} // namespace
