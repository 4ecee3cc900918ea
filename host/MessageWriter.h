// MessageWriter: the message sink that writes one line per message, as json or text
// (docs/host.md, "Message lines"), in the order the messages reach it, and never lets a
// polling thread wait for the reader of the output.
//
// The path of a line (kLatest): the polling thread formats it (outside any lock, into a buffer
// of its own thread) and, while nothing is queued, writes it itself with one write that does
// not wait (OutputChannel): the usual case, with no hop between threads. Under kComplete the
// polling thread keeps the message as it is (flattened, with its device) in the block being
// gathered, and the writer thread makes the block's lines (outside the lock) before it writes
// them: a replay's polling threads only read reports and make messages. When the descriptor
// cannot take it (no room in the pipe, or only part of it), the rest goes into a bounded
// queue that the writer thread drains as the descriptor takes it (poll for POLLOUT, with a
// descriptor of its own that ends the wait at once). Two policies for a full queue:
//   kComplete (replay): every message is written; lines are gathered into blocks, and the
//     polling thread that finds the queue full waits for room: the replay goes at the
//     reader's pace. Interrupt, kill_thread and a failed output end that wait at once.
//   kLatest (live, demo): the oldest queued lines are dropped and counted, and where the
//     stream resumes one line says how many were dropped ("DROPPED count=N", or
//     {"what":"DROPPED","count":N}), as evdev's SYN_DROPPED tells its readers.
// Every line written is whole: to a pipe, lines are written in pieces of at most PIPE_BUF
// bytes cut at line ends, which a pipe takes whole or not at all; a piece that a descriptor
// took in part is finished before anything else is written.
//
// Threads: Consume from any number of polling threads at once (one mutex, held only across
// writes that do not wait); Interrupt from any thread, the signal watcher's included (never
// blocks); Start, Drain and Finish from the main thread. The writer thread is started by
// Start and ended by Finish (or the destructor), which join it.
#pragma once

#include <Message.h>
#include <SupportDefs.h>

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "MessageSink.h"

class OutputChannel;
class PrettyFormatter;

class MessageWriter : public MessageSink {
public:
	enum class Format { kText, kJson, kPretty };
	enum class Policy { kComplete, kLatest };

	// kLatest: lines queued at most; kComplete: blocks of lines queued at most.
	static const size_t kDefaultQueueLines = 4096;
	static const size_t kDefaultQueueBlocks = 4;
	// The size of a block of lines (kComplete).
	static const size_t kBlockBytes = size_t{256} * 1024;
	// Once interrupted, how long the end still waits for room for what is queued.
	static const bigtime_t kStopGrace = 10000;

	// queueLimit 0: the policy's default. kPretty lines are made by pretty (which must outlive
	// the writer; null: text).
	MessageWriter(OutputChannel& output, Format format, Policy policy, size_t queueLimit = 0,
	              PrettyFormatter* pretty = nullptr);
	~MessageWriter() override;
	MessageWriter(const MessageWriter&) = delete;
	MessageWriter& operator=(const MessageWriter&) = delete;

	// Starts the writer thread; false with errno set when it cannot be made.
	bool Start();
	// Called once, on the thread that saw it, when the output fails (a closed pipe, a full
	// disk); from then on every message is dropped. Set before Start.
	void SetOnFailure(std::function<void()> onFailure);

	void Consume(const BMessage& message) override;

	// Writes out everything queued, waiting for the reader as long as it takes, unless
	// Interrupt comes or the output fails first. True when all of it is written.
	bool Drain();
	// Nothing waits for the reader any more: a Consume that waits for room drops its line
	// instead, Drain returns, and the end writes only what the descriptor takes within
	// kStopGrace. Any thread; never blocks.
	void Interrupt();
	// Ends the writer: writes what is queued (as Drain, or within kStopGrace once
	// interrupted), then ends the writer thread. Messages that come later are not written.
	void Finish();

	bool Failed() const;
	// The errno of the failed write (0 while none failed).
	int FailureErrno() const;
	// Messages written whole; dropped because the reader fell behind (kLatest); taken but
	// not written when the writer ended (a stop, a failed output).
	uint64 Written() const;
	uint64 Dropped() const;
	uint64 Unwritten() const;

	// The line of one message, without the line feed (tests and tools). device: the add-on's
	// path of the node whose tablet sent it (the "device" key of a json line; "" when not
	// known). kPretty is written as text here: its lines need a PrettyFormatter.
	static void Format(const BMessage& message, enum Format format, fmt::memory_buffer& out,
	                   std::string_view device = {});
	// The line that says count messages were dropped, with its line feed.
	static std::string DropLine(uint64 count, enum Format format);

private:
	// A piece of the stream: message lines, or the note of dropped ones (text made when it
	// comes to be written).
	struct Entry {
		std::string text;
		uint64 lines = 0;    // message lines in text
		uint64 dropped = 0;  // a drop note: the count
		bool packed = false; // text holds the block's messages, flattened, not yet their lines
	};
	enum class Progress { kEmpty, kBlocked, kFailed };

	void _Run();
	void _Drain();
	Progress _WriteSome(std::unique_lock<std::mutex>* lock = nullptr);
	void _Unpack(Entry& entry, std::unique_lock<std::mutex>* lock);
	void _PushBlock();
	bool _DropOldest();
	void _Fail(int error, std::unique_lock<std::mutex>& lock);
	void _Wake();

	OutputChannel& fOutput;
	const enum Format fFormat;
	PrettyFormatter* const fPretty;
	const Policy fPolicy;
	const size_t fQueueLimit;
	int fWake = -1; // eventfd: ends the writer thread's poll

	mutable std::mutex fLock;
	std::condition_variable fChanged; // the queue shrank, or the writer was interrupted or failed
	std::condition_variable fWork;    // something to write, or the end
	std::deque<Entry> fQueue;
	size_t fFrontDone = 0;  // bytes of the front entry written already
	uint64 fFrontLines = 0; // and its lines among them
	size_t fQueuedLines = 0;
	std::string fBlock; // kComplete: the messages gathered for the next block, flattened
	// kComplete: the buffers of a block unpacked and of lines written, kept for the next block
	// (a block's buffer, larger than what the C library keeps on its heap, would be mapped
	// and faulted in afresh), and the lines being made (the writer thread's only).
	std::string fSpareBlock;
	std::string fSpareText;
	fmt::memory_buffer fLines;
	uint64 fBlockLines = 0;
	// kComplete: the fields of the block's last message. A message with the same fields goes
	// into the block as its values alone (most of a tablet's messages are of one kind; their
	// names would be most of the bytes that the writer thread has to take).
	BMessage fBlockLast;
	bool fBlockHasLast = false;
	bool fInterrupted = false;
	bigtime_t fInterruptTime = 0;
	bool fFinishing = false;
	bool fEnded = false;
	bool fFailed = false;
	int fErrno = 0;
	uint64 fTaken = 0;
	uint64 fWritten = 0;
	uint64 fDropped = 0;
	std::function<void()> fOnFailure;
	std::thread fThread;
};

// "B_MOUSE_DOWN" and the others, or the code in hex ("0x12345678").
std::string what_name_of(uint32 what);
