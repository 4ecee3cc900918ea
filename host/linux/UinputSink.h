// UinputSink: forwards the add-on's messages to Linux input, one input device per tablet
// (docs/host.md, "--uinput").
//
// A tablet's device is made with its first message (the message's polling thread names the
// tablet's node: platform::usbraw::thread_node) and goes when the node closes (the tablet is
// unplugged, refused or stopped), after a proximity out for a tool still in.
//
// Threads: Message is called from every tablet's polling thread at once; Tick from the
// host's main thread; the Node* calls from whichever thread opens or closes a node (the
// roster's looper, the main thread at Stop). One mutex guards the tablets; it is held while
// mapping and writing (one write to /dev/uinput per message, which does not block for
// long) and while a device is made or destroyed, and never while calling the next observer
// or the wake.
// Message and Tick never wait for anything else. The sink must outlive the add-on's device.
#pragma once

#include <UsbRawDriver.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "EvdevMapper.h"
#include "UinputDevice.h"

namespace desktop {

class UinputSink : public platform::usbraw::Observer {
public:
	// Makes the output of a tablet, or null with *reason set.
	using OutputFactory = std::function<std::unique_ptr<EvdevOutput>(
	    const TabletLayout& layout, const platform::usbraw::NodeIdentity& node, std::string* reason)>;
	// Called with one line for standard error (a device made, or why not).
	using Reporter = std::function<void(const std::string& line)>;

	UinputSink(OutputFactory factory, SizeLookup sizes, Reporter reporter);
	~UinputSink() override;

	// The real outputs: uinput devices.
	static OutputFactory UinputFactory();

	// Called when a message gives a tablet a proximity deadline it did not have (a tool comes
	// in, or lets go of its last button), so that an owner waiting for Deadline wakes and
	// waits for the new one. Called from the message's thread, without the lock held; it must
	// not block. Set it before the first message.
	void SetWake(std::function<void()> wake) { fWake = std::move(wake); }

	// One message from the tablet at node, reaching the host at now (monotonic microseconds).
	void Message(const platform::usbraw::NodeIdentity& node, const BMessage& message, bigtime_t now);
	// Proximity outs that are due at now.
	void Tick(bigtime_t now);
	// The earliest time Tick has something to do, or nothing.
	std::optional<bigtime_t> Deadline() const;

	// Observer: a node that closes takes its device along; every call is passed on to next.
	void SetNext(platform::usbraw::Observer* next) { fNext = next; }
	void NodeOpened(const std::string& bePath) override;
	void NodeOpenFailed(const std::string& bePath, const std::string& reason) override;
	void NodeClosed(const std::string& bePath) override;
	void NodeExhausted(const std::string& bePath) override;

private:
	struct Tablet {
		std::unique_ptr<EvdevMapper> mapper;
		std::unique_ptr<EvdevOutput> output; // null: it could not be made (said once)
	};

	OutputFactory fFactory;
	SizeLookup fSizes;
	Reporter fReporter;
	std::function<void()> fWake;
	// Message's work under the lock; whether the tablet has a deadline it did not have, or one
	// earlier than it had (its last button let go).
	bool _Message(const platform::usbraw::NodeIdentity& node, const BMessage& message, bigtime_t now);

	platform::usbraw::Observer* fNext = nullptr;
	mutable std::mutex fLock;
	std::map<std::string, Tablet> fTablets; // by the add-on's node path
};

} // namespace desktop
