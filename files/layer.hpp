// Included first by every header of files/, the layer of rank 4: no lower layer may include them.
#pragma once
#define FILESERVER_HEADER_LAYER 4
#include "core/layer.hpp"
