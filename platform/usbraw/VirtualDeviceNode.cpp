#include "VirtualDeviceNode.h"

#include <InputHost.h>
#include <ReplayClock.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "UsbRawInternal.h"

namespace platform::usbraw {

namespace {

constexpr bigtime_t kWaitSlice = 10000; // microseconds

template <typename T>
void copy_out(T* target, const T& source)
{
	std::memcpy(target, &source, sizeof(T));
}

class VirtualDeviceNode : public Node {
public:
	VirtualDeviceNode(const std::string& bePath, VirtualDeviceSpec spec, int fd)
	    : fBePath(bePath), fSpec(std::move(spec)), fFD(fd)
	{
	}

	~VirtualDeviceNode() override
	{
		if (fFD >= 0)
			::close(fFD);
	}

	int Ioctl(uint32 command, usb_raw_request* request) override;

private:
	bool _Unplugged() const;
	const VirtualConfiguration* _Configuration(uint32 index) const;
	const VirtualInterface* _Interface(uint32 config, uint32 interface) const;
	const VirtualConfiguration* _Current();
	int _Transfer(usb_raw_request* request);
	int _Control(usb_raw_request* request);
	uint32 _ModifiersAt(bigtime_t time) const;
	void _Deliver(const VirtualReport& report);

	std::string fBePath;
	const VirtualDeviceSpec fSpec;
	int fFD;

	std::mutex fLock;
	int fCurrent = -1; // configuration index made current, -1 before that
	size_t fNext = 0;  // the next E: line
	bool fStarted = false;
	bigtime_t fStart = 0;
	bool fExhaustedReported = false;
};

bool VirtualDeviceNode::_Unplugged() const
{
	if (fFD < 0)
		return false;
	struct stat info;
	return ::fstat(fFD, &info) != 0 || info.st_nlink == 0;
}

const VirtualConfiguration* VirtualDeviceNode::_Configuration(uint32 index) const
{
	return index < fSpec.configurations.size() ? &fSpec.configurations[index] : nullptr;
}

const VirtualInterface* VirtualDeviceNode::_Interface(uint32 config, uint32 interface) const
{
	const VirtualConfiguration* configuration = _Configuration(config);
	if (configuration == nullptr || interface >= configuration->interfaces.size())
		return nullptr;
	return &configuration->interfaces[interface];
}

const VirtualConfiguration* VirtualDeviceNode::_Current()
{
	std::lock_guard<std::mutex> lock(fLock);
	return _Configuration(fCurrent < 0 ? 0 : uint32(fCurrent));
}

uint32 VirtualDeviceNode::_ModifiersAt(bigtime_t time) const
{
	uint32 mask = 0;
	for (const VirtualModifiers& modifiers : fSpec.modifiers) {
		if (modifiers.time > time)
			break;
		mask = modifiers.mask;
	}
	return mask;
}

void VirtualDeviceNode::_Deliver(const VirtualReport& report)
{
	platform::set_thread_modifiers(_ModifiersAt(report.time));
	if (platform::replay_clock_enabled())
		platform::set_thread_clock(report.time);
}

int VirtualDeviceNode::_Control(usb_raw_request* request)
{
	auto& control = request->control;
	control.status = USB_RAW_STATUS_SUCCESS;
	if (fSpec.failControl.count({control.request_type, control.request}) != 0) {
		control.status = USB_RAW_STATUS_STALLED;
		return 0;
	}
	if ((control.request_type & 0x1f) == 1) {
		// Addressed to an interface: a checking host stack refuses an interface number that the
		// current configuration does not have.
		const VirtualConfiguration* configuration = _Current();
		bool found = false;
		if (configuration != nullptr) {
			for (const VirtualInterface& interface : configuration->interfaces)
				found = found || interface.descriptor.interface_number == (control.index & 0xff);
		}
		if (!found) {
			control.status = USB_RAW_STATUS_INVALID_INTERFACE;
			return 0;
		}
	}
	if (control.length > 0 && control.data == nullptr) {
		control.status = USB_RAW_STATUS_FAILED;
		return 0;
	}
	if ((control.request_type & 0x80) != 0 && control.length > 0)
		std::memset(control.data, 0, control.length);
	return 0;
}

int VirtualDeviceNode::_Transfer(usb_raw_request* request)
{
	auto& transfer = request->transfer;
	const VirtualConfiguration* configuration = _Current();
	const VirtualInterface* interface = nullptr;
	if (configuration != nullptr && transfer.interface_index < configuration->interfaces.size())
		interface = &configuration->interfaces[transfer.interface_index];
	if (interface == nullptr || transfer.endpoint_index >= interface->endpoints.size()) {
		transfer.status = USB_RAW_STATUS_INVALID_ENDPOINT;
		return 0;
	}
	if (transfer.length > 0 && transfer.data == nullptr) {
		transfer.status = USB_RAW_STATUS_FAILED;
		return 0;
	}
	const usb_endpoint_descriptor& endpoint = interface->endpoints[transfer.endpoint_index];
	if ((endpoint.endpoint_address & 0x80) == 0) {
		transfer.status = USB_RAW_STATUS_SUCCESS;
		return 0;
	}

	const bool replay = platform::replay_clock_enabled();
	for (;;) {
		if (platform::kill_requested()) {
			transfer.status = USB_RAW_STATUS_ABORTED;
			return -EINTR;
		}
		if (_Unplugged()) {
			transfer.status = USB_RAW_STATUS_DISCONNECTED;
			return -ENODEV;
		}
		bigtime_t now = platform::monotonic_time();
		bigtime_t deadline = now + kWaitSlice;
		bool reportExhausted = false;
		bool failNow = false;
		VirtualReport report;
		bool deliver = false;
		{
			std::lock_guard<std::mutex> lock(fLock);
			if (fNext >= fSpec.reports.size()) {
				reportExhausted = !fExhaustedReported;
				fExhaustedReported = true;
				failNow = fSpec.afterLastFail;
			} else {
				const VirtualReport& next = fSpec.reports[fNext];
				if (!fStarted) {
					fStarted = true;
					fStart = now;
				}
				bigtime_t due = fStart + (next.time - fSpec.reports.front().time);
				if (replay || now >= due) {
					report = next;
					fNext++;
					deliver = true;
				} else {
					deadline = std::min(deadline, due);
				}
			}
		}
		if (reportExhausted)
			notify_node_exhausted(fBePath);
		if (failNow) {
			transfer.status = USB_RAW_STATUS_FAILED;
			return 0;
		}
		if (deliver) {
			_Deliver(report);
			if (report.error) {
				transfer.status = USB_RAW_STATUS_FAILED;
				return 0;
			}
			if (report.data.size() > transfer.length) {
				transfer.status = USB_RAW_STATUS_OVERFLOW;
				return 0;
			}
			if (!report.data.empty())
				std::memcpy(transfer.data, report.data.data(), report.data.size());
			transfer.length = uint32(report.data.size());
			transfer.status = USB_RAW_STATUS_SUCCESS;
			return 0;
		}
		if (platform::wait_until(deadline) == B_INTERRUPTED) {
			transfer.status = USB_RAW_STATUS_ABORTED;
			return -EINTR;
		}
	}
}

int VirtualDeviceNode::Ioctl(uint32 command, usb_raw_request* request)
{
	if (request == nullptr)
		return -EFAULT;
	if (_Unplugged()) {
		if (command != USB_RAW_COMMAND_GET_VERSION)
			request->device.status = USB_RAW_STATUS_DISCONNECTED;
		return -ENODEV;
	}
	switch (command) {
	case USB_RAW_COMMAND_GET_VERSION:
		request->version.version = fSpec.version;
		return 0;

	case USB_RAW_COMMAND_GET_DEVICE_DESCRIPTOR:
		if (fSpec.failDeviceDescriptor || request->device.descriptor == nullptr) {
			request->device.status = USB_RAW_STATUS_FAILED;
			return -EIO;
		}
		copy_out(request->device.descriptor, fSpec.device);
		request->device.status = USB_RAW_STATUS_SUCCESS;
		return 0;

	case USB_RAW_COMMAND_GET_CONFIGURATION_DESCRIPTOR: {
		auto& config = request->config;
		const VirtualConfiguration* configuration = _Configuration(config.config_index);
		if (configuration == nullptr || fSpec.failConfig.count(config.config_index) != 0 ||
		    config.descriptor == nullptr) {
			config.status = USB_RAW_STATUS_INVALID_CONFIGURATION;
			return 0;
		}
		copy_out(config.descriptor, configuration->descriptor);
		config.status = USB_RAW_STATUS_SUCCESS;
		return 0;
	}

	case USB_RAW_COMMAND_GET_INTERFACE_DESCRIPTOR: {
		auto& query = request->interface;
		const VirtualInterface* interface = _Interface(query.config_index, query.interface_index);
		if (interface == nullptr ||
		    fSpec.failInterface.count({query.config_index, query.interface_index}) != 0 ||
		    query.descriptor == nullptr) {
			query.status = USB_RAW_STATUS_INVALID_INTERFACE;
			return 0;
		}
		copy_out(query.descriptor, interface->descriptor);
		query.status = USB_RAW_STATUS_SUCCESS;
		return 0;
	}

	case USB_RAW_COMMAND_GET_ENDPOINT_DESCRIPTOR: {
		auto& query = request->endpoint;
		const VirtualInterface* interface = _Interface(query.config_index, query.interface_index);
		if (interface == nullptr || query.endpoint_index >= interface->endpoints.size() ||
		    fSpec.failEndpoint.count({query.config_index, query.interface_index, query.endpoint_index}) !=
		        0 ||
		    query.descriptor == nullptr) {
			query.status = USB_RAW_STATUS_INVALID_ENDPOINT;
			return 0;
		}
		copy_out(query.descriptor, interface->endpoints[query.endpoint_index]);
		query.status = USB_RAW_STATUS_SUCCESS;
		return 0;
	}

	case USB_RAW_COMMAND_GET_STRING_DESCRIPTOR: {
		auto& query = request->string;
		static const std::vector<uint8> kLanguages = {4, USB_DESCRIPTOR_STRING, 0x09, 0x04}; // en-US
		const std::vector<uint8>* descriptor = &kLanguages;
		if (query.string_index != 0) {
			auto found = fSpec.strings.find(query.string_index);
			descriptor = found == fSpec.strings.end() ? nullptr : &found->second;
		}
		if (descriptor == nullptr || (query.length > 0 && query.descriptor == nullptr)) {
			query.status = USB_RAW_STATUS_INVALID_STRING;
			return 0;
		}
		size_t delivered = std::min<size_t>(descriptor->size(), query.length);
		if (delivered > 0)
			std::memcpy(query.descriptor, descriptor->data(), delivered);
		query.length = uint32(delivered);
		query.status = USB_RAW_STATUS_SUCCESS;
		return 0;
	}

	case USB_RAW_COMMAND_GET_OTHER_DESCRIPTOR: {
		auto& query = request->other;
		const VirtualInterface* interface = _Interface(query.config_index, query.interface_index);
		if (interface == nullptr || query.other_index >= interface->others.size() ||
		    (query.length > 0 && query.descriptor == nullptr)) {
			query.status = USB_RAW_STATUS_INVALID_INTERFACE;
			return 0;
		}
		const std::vector<uint8>& other = interface->others[query.other_index];
		size_t delivered = std::min<size_t>(other.size(), query.length);
		if (delivered > 0)
			std::memcpy(query.descriptor, other.data(), delivered);
		query.status = USB_RAW_STATUS_SUCCESS;
		return 0;
	}

	case USB_RAW_COMMAND_SET_CONFIGURATION: {
		auto& set = request->config_set;
		if (_Configuration(set.config_index) == nullptr ||
		    fSpec.failSetConfiguration.count(set.config_index) != 0) {
			set.status = USB_RAW_STATUS_INVALID_CONFIGURATION;
			return 0;
		}
		{
			std::lock_guard<std::mutex> lock(fLock);
			fCurrent = int(set.config_index);
		}
		set.status = USB_RAW_STATUS_SUCCESS;
		return 0;
	}

	case USB_RAW_COMMAND_GET_DESCRIPTOR: {
		auto& query = request->descriptor;
		std::vector<uint8> device;
		const std::vector<uint8>* bytes = nullptr;
		if (query.type == USB_DESCRIPTOR_DEVICE && query.index == 0) {
			const uint8* raw = reinterpret_cast<const uint8*>(&fSpec.device);
			device.assign(raw, raw + sizeof(fSpec.device));
			bytes = &device;
		} else if (query.type == USB_DESCRIPTOR_CONFIGURATION) {
			const VirtualConfiguration* configuration = _Configuration(query.index);
			bytes = configuration != nullptr ? &configuration->block : nullptr;
		} else if (query.type == USB_DESCRIPTOR_STRING) {
			static const std::vector<uint8> kLanguages = {4, USB_DESCRIPTOR_STRING, 0x09, 0x04};
			auto found = fSpec.strings.find(query.index);
			bytes = query.index == 0 ? &kLanguages : found == fSpec.strings.end() ? nullptr : &found->second;
		}
		if (bytes == nullptr || (query.length > 0 && query.data == nullptr)) {
			query.status = USB_RAW_STATUS_FAILED;
			return 0;
		}
		size_t delivered = std::min<size_t>(bytes->size(), query.length);
		if (delivered > 0)
			std::memcpy(query.data, bytes->data(), delivered);
		query.length = uint32(delivered);
		query.status = USB_RAW_STATUS_SUCCESS;
		return 0;
	}

	case USB_RAW_COMMAND_CONTROL_TRANSFER:
		return _Control(request);

	case USB_RAW_COMMAND_INTERRUPT_TRANSFER:
	case USB_RAW_COMMAND_BULK_TRANSFER:
		return _Transfer(request);

	default:
		return -EINVAL;
	}
}

} // namespace

std::unique_ptr<Node> make_virtual_device_node(const std::string& bePath, VirtualDeviceSpec spec, int fd)
{
	return std::make_unique<VirtualDeviceNode>(bePath, std::move(spec), fd);
}

std::unique_ptr<Node> open_virtual_device(const std::string& bePath, const std::string& hostPath,
                                          std::string* reason)
{
	// The descriptor is kept for unplug detection (st_nlink drops to 0 with the last link).
	int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		*reason = hostPath + ": " + std::strerror(errno);
		return nullptr;
	}
	VirtualDeviceSpec spec;
	if (!read_virtual_device(fd, hostPath, &spec, reason)) {
		::close(fd);
		return nullptr;
	}
	return make_virtual_device_node(bePath, std::move(spec), fd);
}

} // namespace platform::usbraw
