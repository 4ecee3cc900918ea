// The add-on's entry point, which the input server looks up after loading it.
#include <new>

#include "WacomServerDevice.h"

extern "C" BInputServerDevice* instantiate_input_device()
{
	return new (std::nothrow) WacomServerDevice();
}
