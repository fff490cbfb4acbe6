# find_package(varnel CONFIG): varnel::varnel (the shared library) and varnel::varnel_static.
include("${CMAKE_CURRENT_LIST_DIR}/varnelTargets.cmake")
