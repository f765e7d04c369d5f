# The server's code in five layers, lowest first. Each of the first four is a static library linking
# only the one below it; server/ (start-up and the request handler) is the program on top of them.
# Every translation unit of a layer, its tests included, is compiled with FILESERVER_LAYER set to
# the layer's rank (1 for core/, 5 for server/), and every header above core/ opens with its layer's
# guard (net/layer.hpp, http/layer.hpp, ...), so a lower layer including one stops the build
# however the include is spelt.
set(fileserver_layers core net http files server)
get_filename_component(fileserver_root ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
find_package(Threads REQUIRED)

# Compiles TARGET as code of LAYER.
function(layer_rank target layer)
  list(FIND fileserver_layers ${layer} index)
  if(index LESS 0)
    message(FATAL_ERROR "no layer named ${layer}")
  endif()
  math(EXPR rank "${index} + 1")
  target_compile_definitions(${target} PRIVATE FILESERVER_LAYER=${rank})
endfunction()

set(below "")
foreach(layer IN LISTS fileserver_layers)
  if(layer STREQUAL server)
    break()
  endif()
  file(GLOB ${layer}_sources CONFIGURE_DEPENDS ${fileserver_root}/${layer}/*.cpp)
  add_library(${layer} STATIC ${${layer}_sources})
  target_include_directories(${layer} PUBLIC ${fileserver_root})
  target_link_libraries(${layer} PUBLIC ${below})
  layer_rank(${layer} ${layer})
  set(below ${layer})
endforeach()
target_link_libraries(core PUBLIC Threads::Threads)
