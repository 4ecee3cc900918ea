// Records every raw USB request of the nodes opened while it is installed: the nodes are the
// default ones (virtual device files), wrapped. Install before opening the devices and keep it
// until they are deleted.
//
// Threads: the recorded list is guarded by one mutex, held only to append or copy; the
// wrapped node is called without it, so a blocking transfer blocks nobody else.
#pragma once

#include <UsbRawDriver.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RecordedRequest {
	uint32 command;
	std::string fields; // describe_request's text: the command and the fields the kit filled in
	int result;         // of Ioctl
	status_t status;    // the status word written back, when the call was taken
};

class RequestRecorder {
public:
	RequestRecorder() : fState(std::make_shared<State>())
	{
		std::shared_ptr<State> state = fState;
		platform::usbraw::set_node_factory(
		    [state](const std::string& bePath, const std::string& hostPath,
		            std::string* reason) -> std::unique_ptr<platform::usbraw::Node> {
			    std::unique_ptr<platform::usbraw::Node> node =
			        platform::usbraw::open_default_node(bePath, hostPath, reason);
			    if (!node)
				    return nullptr;
			    return std::make_unique<RecordingNode>(std::move(node), state);
		    });
	}

	~RequestRecorder() { platform::usbraw::set_node_factory(nullptr); }

	RequestRecorder(const RequestRecorder&) = delete;
	RequestRecorder& operator=(const RequestRecorder&) = delete;

	std::vector<RecordedRequest> Requests() const
	{
		std::lock_guard<std::mutex> lock(fState->lock);
		return fState->requests;
	}

	std::vector<RecordedRequest> Requests(uint32 command) const
	{
		std::vector<RecordedRequest> selected;
		for (const RecordedRequest& request : Requests()) {
			if (request.command == command)
				selected.push_back(request);
		}
		return selected;
	}

	// Requests that have returned.
	size_t Count(uint32 command) const { return Requests(command).size(); }

	// Requests begun, also those still waiting.
	size_t Started(uint32 command) const
	{
		std::lock_guard<std::mutex> lock(fState->lock);
		auto found = fState->started.find(command);
		return found != fState->started.end() ? found->second : 0;
	}

	// Waits (real time, bounded) until count requests of the command have begun.
	bool WaitForStarted(uint32 command, size_t count, bigtime_t timeout) const
	{
		auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout);
		while (Started(command) < count) {
			if (std::chrono::steady_clock::now() > deadline)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		return true;
	}

private:
	struct State {
		mutable std::mutex lock;
		std::vector<RecordedRequest> requests;
		std::map<uint32, size_t> started;
	};

	class RecordingNode : public platform::usbraw::Node {
	public:
		RecordingNode(std::unique_ptr<platform::usbraw::Node> node, std::shared_ptr<State> state)
		    : fNode(std::move(node)), fState(std::move(state))
		{
		}

		int Ioctl(uint32 command, usb_raw_request* request) override
		{
			std::string fields = platform::usbraw::describe_request(command, *request);
			{
				std::lock_guard<std::mutex> lock(fState->lock);
				fState->started[command]++;
			}
			int result = fNode->Ioctl(command, request);
			status_t status = command == USB_RAW_COMMAND_GET_VERSION ? B_OK : request->control.status;
			std::lock_guard<std::mutex> lock(fState->lock);
			fState->requests.push_back({command, fields, result, status});
			return result;
		}

	private:
		std::unique_ptr<platform::usbraw::Node> fNode;
		std::shared_ptr<State> fState;
	};

	std::shared_ptr<State> fState;
};
