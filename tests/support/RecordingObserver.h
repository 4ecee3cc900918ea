// An observer of the raw driver that records its events for tests.
#pragma once

#include <UsbRawDriver.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// The observer's events, in order, as "opened <path>" and so on.
class RecordingObserver : public platform::usbraw::Observer {
public:
	RecordingObserver() { platform::usbraw::set_observer(this); }
	~RecordingObserver() override { platform::usbraw::set_observer(nullptr); }

	void NodeOpened(const std::string& path) override { _Add("opened " + path); }
	void NodeOpenFailed(const std::string& path, const std::string& reason) override
	{
		_Add("failed " + path + ": " + reason);
	}
	void NodeClosed(const std::string& path) override { _Add("closed " + path); }
	void NodeExhausted(const std::string& path) override { _Add("exhausted " + path); }

	std::vector<std::string> Events()
	{
		std::lock_guard<std::mutex> lock(fLock);
		return fEvents;
	}

	// Hang guard only: true as soon as the event is there.
	bool WaitFor(const std::string& event)
	{
		std::unique_lock<std::mutex> lock(fLock);
		return fChanged.wait_for(lock, std::chrono::seconds(10), [&] {
			return std::find(fEvents.begin(), fEvents.end(), event) != fEvents.end();
		});
	}

private:
	void _Add(const std::string& event)
	{
		{
			std::lock_guard<std::mutex> lock(fLock);
			fEvents.push_back(event);
		}
		fChanged.notify_all();
	}

	std::mutex fLock;
	std::condition_variable fChanged;
	std::vector<std::string> fEvents;
};
