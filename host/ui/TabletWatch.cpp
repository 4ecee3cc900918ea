#include "TabletWatch.h"

#include <ThreadName.h>

#include <fmt/format.h>

#include <algorithm>

#include "TabletCatalog.h"
#include "TabletRecorder.h"

namespace {

const uint8 kHidRequestType = 0x21; // class, interface, host to device
const uint8 kHidSetReport = 0x09;

} // namespace

TabletWatch::TabletWatch(Say say, TabletRecorder* recorder) : fSay(std::move(say)), fRecorder(recorder) {}

std::string TabletWatch::Ids(uint16 vendor, uint16 product)
{
	return fmt::format("{:04x}:{:04x}", vendor, product);
}

void TabletWatch::Stopping()
{
	std::lock_guard<std::mutex> lock(fLock);
	fStopping = true;
}

void TabletWatch::SayOpenFailures(bool say)
{
	std::lock_guard<std::mutex> lock(fLock);
	fSayOpenFailures = say;
}

void TabletWatch::Label(const std::string& node, const std::string& label)
{
	std::lock_guard<std::mutex> lock(fLock);
	fLabels[node] = label;
}

// Called with fLock held.
std::string TabletWatch::_Shown(const std::string& node) const
{
	auto label = fLabels.find(node);
	return label == fLabels.end() ? node : node + " (" + label->second + ")";
}

TabletWatch::Counts TabletWatch::Totals() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fCounts;
}

std::vector<TabletWatch::Tablet> TabletWatch::Taken() const
{
	std::lock_guard<std::mutex> lock(fLock);
	std::vector<std::pair<int, Tablet>> taken;
	for (const auto& [path, node] : fNodes) {
		if (node.state == State::kTaken || (node.state == State::kGone && !node.model.empty()))
			taken.push_back({node.order, {path, node.vendor, node.product, node.model, node.tabletMode}});
	}
	std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
	std::vector<Tablet> tablets;
	tablets.reserve(taken.size());
	for (auto& [order, tablet] : taken)
		tablets.push_back(std::move(tablet));
	return tablets;
}

bool TabletWatch::WasTaken(const std::string& path) const
{
	std::lock_guard<std::mutex> lock(fLock);
	auto node = fNodes.find(path);
	return node != fNodes.end() && !node->second.model.empty();
}

bool TabletWatch::WasRefusedOrUnopened(const std::string& path) const
{
	std::lock_guard<std::mutex> lock(fLock);
	auto node = fNodes.find(path);
	return node != fNodes.end() &&
	       (node->second.state == State::kRefused || node->second.state == State::kCannotOpen);
}

void TabletWatch::NodeOpened(const std::string& bePath)
{
	std::lock_guard<std::mutex> lock(fLock);
	auto [found, added] = fNodes.try_emplace(bePath);
	if (added || found->second.state != State::kOpen)
		fOpen.fetch_add(1, std::memory_order_relaxed);
	found->second = Node();
}

void TabletWatch::NodeOpenFailed(const std::string& bePath, const std::string& reason)
{
	std::string line;
	{
		std::lock_guard<std::mutex> lock(fLock);
		auto [found, added] = fNodes.try_emplace(bePath);
		Node& node = found->second;
		if (!added && node.state == State::kOpen)
			fOpen.fetch_sub(1, std::memory_order_relaxed);
		node = Node();
		node.state = State::kCannotOpen;
		fCounts.cannotOpen++;
		if (!fStopping && fSayOpenFailures)
			line = fmt::format("input-host: cannot open {}: {}", _Shown(bePath), reason);
	}
	if (!line.empty())
		fSay(line);
}

void TabletWatch::NodeClosed(const std::string& bePath)
{
	std::string line;
	{
		std::lock_guard<std::mutex> lock(fLock);
		auto found = fNodes.find(bePath);
		if (found == fNodes.end())
			return;
		Node& node = found->second;
		if (node.state == State::kTaken) {
			node.state = State::kGone;
			if (!fStopping) {
				fCounts.unplugged++;
				line = fmt::format("input-host: unplugged {}: {}", _Shown(bePath), node.model);
			}
		} else if (node.state == State::kOpen && !fStopping) {
			node.state = State::kRefused;
			fOpen.fetch_sub(1, std::memory_order_relaxed);
			fCounts.refused++;
			std::string why;
			if (!node.haveIds)
				why = "its descriptors could not be read";
			else if (find_tablet_model(node.vendor, node.product) == nullptr)
				why = "not a supported tablet";
			else
				why = "a supported tablet that could not be set up";
			line = fmt::format("input-host: refused {}: {}{}", _Shown(bePath),
			                   node.haveIds ? Ids(node.vendor, node.product) + ", " : "", why);
		}
	}
	if (fRecorder != nullptr)
		fRecorder->Closed(bePath);
	if (!line.empty())
		fSay(line);
}

void TabletWatch::RequestDone(const std::string& bePath, uint32 command, const usb_raw_request& request,
                              int result)
{
	std::string line;
	bool taken = false;
	std::string model;
	if (command == USB_RAW_COMMAND_INTERRUPT_TRANSFER)
		fTransfers.fetch_add(1, std::memory_order_relaxed);
	// A transfer changes a node only when it is its first: while no node waits for one, the
	// lock and the lookup are skipped (the live path, a transfer per report).
	bool firstPossible =
	    command != USB_RAW_COMMAND_INTERRUPT_TRANSFER || fOpen.load(std::memory_order_relaxed) > 0;
	if (firstPossible) {
		std::lock_guard<std::mutex> lock(fLock);
		auto found = fNodes.find(bePath);
		if (found == fNodes.end())
			return;
		Node& node = found->second;
		switch (command) {
		case USB_RAW_COMMAND_GET_DEVICE_DESCRIPTOR:
			if (result == 0 && request.device.descriptor != nullptr) {
				node.haveIds = true;
				node.vendor = request.device.descriptor->vendor_id;
				node.product = request.device.descriptor->product_id;
			}
			break;
		case USB_RAW_COMMAND_CONTROL_TRANSFER:
			if (request.control.request_type == kHidRequestType && request.control.request == kHidSetReport) {
				node.tabletModeAsked = true;
				node.tabletMode = result == 0 && request.control.status == USB_RAW_STATUS_SUCCESS;
			}
			break;
		case USB_RAW_COMMAND_INTERRUPT_TRANSFER:
			if (node.state == State::kOpen) {
				node.state = State::kTaken;
				fOpen.fetch_sub(1, std::memory_order_relaxed);
				node.model = platform::thread_name();
				node.order = fNextOrder++;
				fCounts.taken++;
				taken = true;
				model = node.model;
				if (!fStopping) {
					std::string mode = !node.tabletModeAsked ? "tablet mode not asked"
					                   : node.tabletMode     ? "tablet mode on"
					                                         : "tablet mode refused by the device";
					line = fmt::format("input-host: taken {}: {} {}, {}", _Shown(bePath),
					                   Ids(node.vendor, node.product), node.model, mode);
				}
			}
			break;
		default:
			break;
		}
	}
	if (!line.empty())
		fSay(line);
	if (fRecorder != nullptr && command == USB_RAW_COMMAND_INTERRUPT_TRANSFER) {
		if (taken)
			fRecorder->Taken(bePath, model);
		fRecorder->Transfer(bePath, request, result);
	}
}
