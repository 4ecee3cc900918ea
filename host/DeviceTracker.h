// DeviceTracker: what input-host learns of each device node from below the add-on: the raw
// driver's observer (opens, closes, requests, a virtual device that has used all its E:
// lines) and the kernel kit's thread observer (a polling thread that could not be made, or
// that ended without being asked to). From that it knows when each plugged device is done
// (replay ends once all are) and which tablets cannot be served, and says why in the words
// of the user's own file names.
//
// A node is done when it has used all its E: lines (so its messages are enqueued), was
// closed (refused by the add-on), could not be opened, or was taken but cannot stream: the
// polling thread spawned right after its set-up (on the thread that set its configuration)
// could not be made, or ended before its first transfer without being asked to (it found no
// endpoint to read). A thread that ends once the session stops the device (SetStopping) was
// asked to, whatever the kernel kit knew of it then.
//
// Threads: the observer calls come from whichever thread acts (the main thread and the
// roster's looper during set-up, the polling threads); one mutex guards the state, and the
// wake function (which must not block) is called after it is released. The rest from the
// main thread.
#pragma once

#include <ThreadObserver.h>
#include <UsbRawDriver.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class DeviceTracker : public platform::usbraw::Observer, public platform::ThreadObserver {
public:
	enum class Problem {
		kUnusable,     // not a valid recording (file, line, reason)
		kCannotOpen,   // could not be read: a limit of the process, memory
		kCannotStream, // taken, but its polling thread ended at once
		kNoThread,     // taken, but no polling thread could be made
	};
	struct Failure {
		std::string label;
		Problem problem;
		std::string text; // the whole diagnostic, without "input-host: "
	};

	explicit DeviceTracker(std::function<void()> wake);
	~DeviceTracker() override;

	// Becomes the raw driver's and the kernel kit's observer (before the device starts), and
	// stops being them (once the device is gone; the destructor does it too).
	void Install();
	void Uninstall();

	// A node to follow, with the name to report it by (the recording's file name) and the
	// host path it was plugged as (which the driver's reasons name; they get the label).
	void Expect(const std::string& bePath, const std::string& label, const std::string& hostPath = "");
	// The node expected is plugged now: the quiet FailUnseen waits for counts from here (a
	// stream may take long to read before it is plugged).
	void Plugged(const std::string& bePath);
	// A node expected but not plugged after all.
	void Forget(const std::string& bePath);
	// Also follow nodes nobody expected (live), named by their BeOS path: their open
	// failures are left to the driver's own lines.
	void FollowAll(bool follow);
	// The device is being stopped: threads that end from now on were asked to. Any thread.
	void SetStopping();
	bool Done(const std::string& bePath) const;
	bool AllDone() const;
	// The failures since the last call.
	std::vector<Failure> TakeFailures();
	// Expected nodes that nobody has tried to open for quiet since they were plugged, while no
	// node was opened at all for as long: the roster lost them (out of memory, a lost
	// notice). Each becomes a failure and is done; how many there were.
	size_t FailUnseen(std::chrono::steady_clock::duration quiet);
	// Says each failure since the last call on standard error; how many there were.
	size_t ReportFailures();

	void NodeOpened(const std::string& bePath) override;
	void NodeOpenFailed(const std::string& bePath, const std::string& reason) override;
	void NodeClosed(const std::string& bePath) override;
	void NodeExhausted(const std::string& bePath) override;
	void NodeRequest(const std::string& bePath, uint32 command, const usb_raw_request& request,
	                 int result) override;

	void ThreadSpawned(thread_id thread, const char* name) override;
	void ThreadSpawnFailed(const char* name, status_t status) override;
	void ThreadEnded(thread_id thread, const char* name, bool killed) override;

	// The text of an open failure, in the user's words (a pure function; tests).
	static Failure DescribeOpenFailure(const std::string& label, const std::string& hostPath,
	                                   const std::string& reason);

private:
	struct Node {
		std::string label;
		std::string hostPath;
		bool expected = false;
		bool done = false;
		bool seen = false;        // an open was tried
		bool failingSaid = false; // its failing transfers were said
		std::chrono::steady_clock::time_point plugged{};
	};

	// With fLock held: the node, made for a follow-all run; null when not followed.
	Node* _Find(const std::string& bePath);
	// Marks the node done (and keeps the failure); true when that changed anything.
	bool _Finish(const std::string& bePath, const Failure* failure, bool unreported = false);
	template <typename Describe>
	void _Fail(const std::string& bePath, Describe describe);
	// A polling thread's transfer: failures that persist are said once per node.
	void _CountTransfer(const std::string& bePath, int result, status_t status);

public:
	// Transfers in a row that fail before it is said.
	static constexpr int kPersistentFailures = 10;

private:
	std::function<void()> fWake;
	bool fInstalled = false;
	mutable std::mutex fLock;
	bool fFollowAll = false;
	bool fStopping = false;
	std::map<std::string, Node> fNodes;
	std::map<thread_id, std::string> fPollers; // polling thread -> its node
	std::vector<Failure> fFailures;
	std::chrono::steady_clock::time_point fLastOpen{};
	size_t fUnreported = 0; // failures with no memory for their words
};
