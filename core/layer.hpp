// The check behind each layer's guard (net/layer.hpp, http/layer.hpp, ...), which sets
// FILESERVER_HEADER_LAYER to its rank and includes this. The build compiles every translation unit
// with FILESERVER_LAYER set to the rank of its layer (cmake/layers.cmake). No include guard: every
// layer's guard runs it.
#ifndef FILESERVER_LAYER
#error "FILESERVER_LAYER is not set: the build names the layer of every translation unit above core/"
#elif FILESERVER_LAYER < FILESERVER_HEADER_LAYER
#error "a layer includes a header of a layer above it (the include chain above names both)"
#endif
#undef FILESERVER_HEADER_LAYER
