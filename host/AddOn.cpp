#include "AddOn.h"

#include <dlfcn.h>

#include <filesystem>

#include "AddOnLocation.h"
#include "Diagnostics.h"

namespace fs = std::filesystem;

std::string AddOn::DefaultPath()
{
	return default_add_on_path();
}

bool AddOn::Load(const std::string& path)
{
	// The file the user named: dlopen searches the library path for a name without a slash,
	// and would load some other file of that name.
	std::string file = path.find('/') == std::string::npos ? "./" + path : path;
	fHandle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (fHandle == nullptr) {
		const char* reason = dlerror();
		Diagnostics::Error("cannot load the add-on {}: {}", path,
		                   reason != nullptr ? reason : "unknown reason");
		return false;
	}
	dlerror();
	void* symbol = dlsym(fHandle, "instantiate_input_device");
	if (symbol == nullptr) {
		Diagnostics::Error("the add-on {} has no entry point instantiate_input_device", path);
		return false;
	}
	fInstantiate = reinterpret_cast<BInputServerDevice* (*)()>(symbol);
	return true;
}

BInputServerDevice* AddOn::Instantiate()
{
	return fInstantiate != nullptr ? fInstantiate() : nullptr;
}
