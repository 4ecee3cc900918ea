/*
 * Routes each tablet's messages through its own mapper to its own output, and ends a tool's
 * proximity when time runs out or the node closes. The tablets live in a map by node path, filled
 * by the first message and emptied by NodeClosed. An owner is expected to wait until Deadline and
 * then call Tick; the wake tells it when that time has moved forward.
 */
#include "UinputSink.h"

#include <fmt/format.h>

namespace desktop {

UinputSink::UinputSink(OutputFactory factory, SizeLookup sizes, Reporter reporter)
    : fFactory(std::move(factory)), fSizes(std::move(sizes)), fReporter(std::move(reporter))
{
}

UinputSink::~UinputSink()
{
	// Held buttons and tools are released before the outputs are destroyed with the map.
	std::lock_guard<std::mutex> lock(fLock);
	for (auto& [path, tablet] : fTablets) {
		if (tablet.output != nullptr)
			tablet.output->Write(tablet.mapper->Leave());
	}
}

UinputSink::OutputFactory UinputSink::UinputFactory()
{
	return [](const TabletLayout& layout, const platform::usbraw::NodeIdentity& node,
	          std::string* reason) -> std::unique_ptr<EvdevOutput> {
		return UinputDevice::Create(evdev_capabilities(layout, node.version), reason);
	};
}

void UinputSink::Message(const platform::usbraw::NodeIdentity& node, const BMessage& message, bigtime_t now)
{
	if (!node.known)
		return;
	// _Message has released the lock by now. The wake may lead straight to Deadline, which takes
	// the same non-recursive mutex.
	if (_Message(node, message, now) && fWake)
		fWake();
}

bool UinputSink::_Message(const platform::usbraw::NodeIdentity& node, const BMessage& message, bigtime_t now)
{
	std::lock_guard<std::mutex> lock(fLock);
	auto found = fTablets.find(node.bePath);
	if (found == fTablets.end()) {
		std::optional<TabletLayout> layout = tablet_layout(node.vendor, node.product, fSizes);
		// No entry is stored for an unsupported device, so its next message is looked up again.
		if (!layout)
			return false;
		Tablet tablet;
		tablet.mapper = std::make_unique<EvdevMapper>(*layout);
		std::string reason;
		tablet.output = fFactory(*layout, node, &reason);
		// The entry is kept even without an output. That way the failure is reported once and the
		// factory is not tried again until the node has closed.
		if (tablet.output == nullptr)
			fReporter(fmt::format("input-host: {} ({}): no Linux input device: {}", layout->model,
			                      node.bePath, reason));
		else
			fReporter(fmt::format("input-host: {} ({}) is the input device \"{}\"{}", layout->model,
			                      node.bePath, layout->name,
			                      tablet.output->DevNode().empty() ? "" : " at " + tablet.output->DevNode()));
		found = fTablets.emplace(node.bePath, std::move(tablet)).first;
	}
	Tablet& tablet = found->second;
	// Must be read before Map, which can change it.
	std::optional<bigtime_t> before = tablet.mapper->Deadline();
	std::vector<EvdevEvent> events = tablet.mapper->Map(message, now);
	if (tablet.output != nullptr && !events.empty())
		tablet.output->Write(events);
	std::optional<bigtime_t> after = tablet.mapper->Deadline();
	// Only an earlier deadline needs a wake. With a button held the deadline is 2 s after the last
	// message; letting go 0.1 s later moves it to 0.2 s after that, so the owner would sleep too
	// long. A later deadline just makes Tick find nothing due.
	return after.has_value() && (!before.has_value() || *after < *before);
}

void UinputSink::Tick(bigtime_t now)
{
	std::lock_guard<std::mutex> lock(fLock);
	for (auto& [path, tablet] : fTablets) {
		std::vector<EvdevEvent> events = tablet.mapper->Idle(now);
		if (tablet.output != nullptr && !events.empty())
			tablet.output->Write(events);
	}
}

std::optional<bigtime_t> UinputSink::Deadline() const
{
	std::lock_guard<std::mutex> lock(fLock);
	std::optional<bigtime_t> earliest;
	for (const auto& [path, tablet] : fTablets) {
		std::optional<bigtime_t> deadline = tablet.mapper->Deadline();
		if (deadline && (!earliest || *deadline < *earliest))
			earliest = deadline;
	}
	return earliest;
}

void UinputSink::NodeOpened(const std::string& bePath)
{
	if (fNext != nullptr)
		fNext->NodeOpened(bePath);
}

void UinputSink::NodeOpenFailed(const std::string& bePath, const std::string& reason)
{
	if (fNext != nullptr)
		fNext->NodeOpenFailed(bePath, reason);
}

void UinputSink::NodeClosed(const std::string& bePath)
{
	{
		// The inner block ends the lock before the next observer is called.
		std::lock_guard<std::mutex> lock(fLock);
		auto found = fTablets.find(bePath);
		if (found != fTablets.end()) {
			// The release has to be written before the erase, which destroys the output.
			if (found->second.output != nullptr)
				found->second.output->Write(found->second.mapper->Leave());
			fTablets.erase(found);
		}
	}
	if (fNext != nullptr)
		fNext->NodeClosed(bePath);
}

void UinputSink::NodeExhausted(const std::string& bePath)
{
	if (fNext != nullptr)
		fNext->NodeExhausted(bePath);
}

} // namespace desktop
