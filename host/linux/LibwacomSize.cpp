// The physical sizes libwacom's database knows (Debian's libwacom-dev). The database is read
// once, on the first call, under a once flag, and kept until exit.
// libwacom's header declares its functions without C linkage.
extern "C" {
#include <libwacom/libwacom.h>
}

#include <mutex>

#include "TabletLayout.h"

namespace desktop {

std::optional<PhysicalSize> libwacom_size(uint16 vendor, uint16 product)
{
	static WacomDeviceDatabase* database = nullptr;
	static std::once_flag once;
	std::call_once(once, [] { database = libwacom_database_new(); });
	if (database == nullptr)
		return std::nullopt;
	WacomError* error = libwacom_error_new();
	WacomDevice* device = libwacom_new_from_usbid(database, vendor, product, error);
	libwacom_error_free(&error);
	if (device == nullptr)
		return std::nullopt;
	// libwacom gives whole inches.
	int width = libwacom_get_width(device);
	int height = libwacom_get_height(device);
	libwacom_destroy(device);
	if (width <= 0 || height <= 0)
		return std::nullopt;
	return PhysicalSize{width * 25.4, height * 25.4};
}

} // namespace desktop
