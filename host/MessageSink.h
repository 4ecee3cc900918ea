// MessageSink: one consumer of the message stream the add-on enqueues (the line writer; a
// uinput device; the demo's summary). HostInput hands each message to every sink, in the
// order the sinks were added.
//
// Threads: Consume is called from the polling threads of every tablet at once, in the order
// each thread enqueues. A sink must not hold up the polling thread: it may take a short lock
// and make calls that do not wait for anyone (see each sink for its exceptions).
#pragma once

class BMessage;

class MessageSink {
public:
	virtual ~MessageSink() = default;
	virtual void Consume(const BMessage& message) = 0;
};
