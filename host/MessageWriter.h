// MessageWriter: turns the messages the add-on enqueues into lines on a file descriptor, in
// the order they arrive, as json or text (docs/host.md, "Message lines").
//
// Threads: Write is called from the polling threads of every tablet at once. Each formats its
// line outside any lock (into a buffer of its own thread), then takes the one mutex only to
// append the line to the collected output: lines never interleave, and their order is the
// order in which the Write calls took the mutex (the order the messages reached the writer).
// Output is written by one thread at a time, with the mutex released during the write: a
// thread that has to write out writes what is collected, and then the lines that others added
// meanwhile, until nothing is left; a Write that finds another thread writing only appends.
// So Write may block its caller while the descriptor is busy (a full pipe), and briefly on the
// mutex; it never waits for anything else. Flush waits until no other thread is writing out.
// Flush, the statistics and the counters may be called from any thread.
#pragma once

#include <Message.h>
#include <SupportDefs.h>

#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class PrettyFormatter;

class MessageWriter {
public:
	enum class Format { kText, kJson, kPretty };

	// What the messages of one stretch of time showed (the demo's summary per tablet).
	struct Summary {
		std::map<std::string, uint64> counts; // per what name
		uint64 messages = 0;
		int32 maxClicks = 0;
		uint32 buttonsSeen = 0;
		float maxPressure = 0.0f;
		bool eraserSeen = false;
		bool tiltSeen = false;
		float minX = 0.0f, maxX = 0.0f, minY = 0.0f, maxY = 0.0f;
		bool havePosition = false;
		float wheelSum = 0.0f;
	};

	// immediate: every line is written out at once (live and demo runs); otherwise lines are
	// collected and written in large blocks (replay), and at Flush.
	// kPretty lines are made by pretty (which must outlive the writer; null: text).
	MessageWriter(int fd, Format format, bool immediate, PrettyFormatter* pretty = nullptr);
	~MessageWriter();
	MessageWriter(const MessageWriter&) = delete;
	MessageWriter& operator=(const MessageWriter&) = delete;

	// Called once, from the writing thread, when the output fails for the first time (for
	// example a closed pipe); further lines are dropped.
	void SetOnFailure(std::function<void()> onFailure);
	// Keeps a Summary of what is written from now on (off by default).
	void SetCollectSummary(bool collect);

	// device: the add-on's path of the node whose tablet sent the message ("" when not known):
	// the "device" key of a json line, the device column of a pretty one.
	void Write(const BMessage& message, std::string_view device = {});
	// Writes out what is collected; false once the output has failed.
	bool Flush();
	bool Failed() const;
	// The errno of the failed write (0 while none failed).
	int FailureErrno() const;
	uint64 Count() const;

	// The summary since the last call, which starts a new one.
	Summary TakeSummary();

	// The line of one message, without the line feed (tests and tools). kPretty is written as
	// text here: its lines need a PrettyFormatter.
	static void Format(const BMessage& message, enum Format format, fmt::memory_buffer& out,
	                   std::string_view device = {});

private:
	bool _WriteOut(std::unique_lock<std::mutex>& lock);
	void _Summarise(const BMessage& message);

	mutable std::mutex fLock;
	std::condition_variable fWritten; // signalled when a thread stops writing out
	int fFD;
	enum Format fFormat;
	PrettyFormatter* fPretty;
	bool fImmediate;
	bool fFailed;
	int fErrno;
	bool fCollect;
	uint64 fCount;
	fmt::memory_buffer fBuffer; // collected lines
	fmt::memory_buffer fOut;    // what the writing thread writes out (outside the lock)
	bool fWriting = false;      // a thread is writing out
	Summary fSummary;
	std::function<void()> fOnFailure;
};

// "B_MOUSE_DOWN" and the others, or the code in hex ("0x12345678").
std::string what_name_of(uint32 what);
