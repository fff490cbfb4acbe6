# find_package(varnel CONFIG): varnel::varnel (the shared library) and varnel::varnel_static.
# The static one carries what it needs to link from C as well (libtelnet, zlib, the C++
# runtime, threads).
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include("${CMAKE_CURRENT_LIST_DIR}/varnelTargets.cmake")
