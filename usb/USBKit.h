// The USB access kit: a device node's descriptor tree and its transfers.
#pragma once

#include "Configuration.h"
#include "Device.h"
#include "Endpoint.h"
#include "Interface.h"
