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
	fHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
