// AddOn: the loaded add-on and its entry point, instantiate_input_device. The library stays
// loaded until the process ends: a device's code may still be referenced by threads the
// platform keeps (the node monitor) until exit.
//
// Threads: the main thread's only.
#pragma once

#include <InputServerDevice.h>

#include <string>

class AddOn {
public:
	// The wacom_tablet.so beside the running program.
	static std::string DefaultPath();

	// Loads the add-on and finds its entry point; false with the reason said on standard error.
	bool Load(const std::string& path);
	// A new device from the entry point (null when it made none).
	BInputServerDevice* Instantiate();

private:
	void* fHandle = nullptr;
	BInputServerDevice* (*fInstantiate)() = nullptr;
};
