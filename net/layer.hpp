// Included first by every header of net/, the layer of rank 2: no lower layer may include them.
#pragma once
#define FILESERVER_HEADER_LAYER 2
#include "core/layer.hpp"
