// Included first by every header of http/, the layer of rank 3: no lower layer may include them.
#pragma once
#define FILESERVER_HEADER_LAYER 3
#include "core/layer.hpp"
