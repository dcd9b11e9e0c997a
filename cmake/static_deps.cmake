# Static HDF5, libdeflate, ISA-L and zlib from the prefix VELTRAX_STATIC_DEPS, and nothing
# from the system: the module then depends on no shared library outside the C and C++
# runtimes. Sets what the shared-library branch of CMakeLists.txt sets.
foreach(lib hdf5 deflate isal z)
  if(NOT EXISTS "${VELTRAX_STATIC_DEPS}/lib/lib${lib}.a")
    message(FATAL_ERROR "VELTRAX_STATIC_DEPS: ${VELTRAX_STATIC_DEPS}/lib/lib${lib}.a is missing")
  endif()
endforeach()
set(HDF5_INCLUDE_DIRS "${VELTRAX_STATIC_DEPS}/include")
# HDF5 calls zlib for its deflate filter and needs the maths and dynamic-loader libraries
# (its plugin search) of the C library.
set(HDF5_LIBRARIES "${VELTRAX_STATIC_DEPS}/lib/libhdf5.a" "${VELTRAX_STATIC_DEPS}/lib/libz.a"
    Threads::Threads m ${CMAKE_DL_LIBS})
set(HDF5_DEFINITIONS "")
set(LIBDEFLATE_INCLUDE_DIR "${VELTRAX_STATIC_DEPS}/include")
set(LIBDEFLATE_LIBRARY "${VELTRAX_STATIC_DEPS}/lib/libdeflate.a")
set(ISAL_INCLUDE_DIR "${VELTRAX_STATIC_DEPS}/include")
set(ISAL_LIBRARY "${VELTRAX_STATIC_DEPS}/lib/libisal.a")
file(READ "${VELTRAX_STATIC_DEPS}/VERSIONS" _veltrax_static_versions)
message(STATUS "static dependencies from ${VELTRAX_STATIC_DEPS}:\n${_veltrax_static_versions}")
