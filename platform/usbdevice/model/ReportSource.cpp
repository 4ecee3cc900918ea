/*
 * Hands out reports from a vector in order, copying each one, so the stored reports stay as they
 * were given.
 */
#include "ReportSource.h"

namespace platform::usbdevice {

MemoryReportSource::MemoryReportSource(std::vector<UsbReport> reports) : fReports(std::move(reports)) {}

ReportSource::Result MemoryReportSource::Next(UsbReport* report, std::string* /*error*/)
{
	if (fNext >= fReports.size())
		return Result::kEnd;
	*report = fReports[fNext++];
	return Result::kReport;
}

} // namespace platform::usbdevice
