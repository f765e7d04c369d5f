// Included first by every header of server/, the layer of rank 5: no lower layer may include them.
#pragma once
#define FILESERVER_HEADER_LAYER 5
#include "core/layer.hpp"
