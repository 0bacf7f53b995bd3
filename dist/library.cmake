# The device library for programs outside this tree: libvantorium as a shared
# library with a soname and as a static archive, its public headers under
# include/vantorium, a pkg-config file and a CMake package (find_package
# (Vantorium) gives Vantorium::vantorium and Vantorium::vantorium_static).
#
# Both libraries are made of the object files of the core layer (vt_common)
# and the object layer (vt_api), whatever sources those targets collect, so a
# new file in common/ or api/ is in them without a change here. The two layers
# are compiled with hidden visibility: what the installed headers declare is
# all a program sees (common/aExport.h), in the shared library under the
# version node of dist/libvantorium.map, in the static one because the
# engine's own symbols are made local (below). Included from
# dist/CMakeLists.txt, which puts the files into the packages libvantorium2
# (component "lib": the shared library) and libvantorium-dev (component
# "dev": headers, the .so link, the archive, pkg-config and CMake files).
include(CMakePackageConfigHelpers)

# Debian's multiarch library folder (lib/x86_64-linux-gnu), under /usr as
# under /usr/local: ld.so, pkg-config and find_package all search it there.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(VT_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(VT_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
endif()
set(VT_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/vantorium)
set(VT_INSTALL_CMAKEDIR ${VT_INSTALL_LIBDIR}/cmake/Vantorium)

set(vt_lib_objects $<TARGET_OBJECTS:vt_common>)
get_target_property(vt_api_type vt_api TYPE)
if(NOT vt_api_type STREQUAL "INTERFACE_LIBRARY")
  list(APPEND vt_lib_objects $<TARGET_OBJECTS:vt_api>)
endif()

# What the libraries need besides their own objects: the external libraries
# the two layers link (threads, libusb, CZMQ, ZeroMQ), not the layers.
set(vt_lib_deps "")
foreach(layer vt_common vt_api)
  get_target_property(deps ${layer} INTERFACE_LINK_LIBRARIES)
  foreach(dep ${deps})
    if(dep AND NOT dep MATCHES "^vt_")
      list(APPEND vt_lib_deps ${dep})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES vt_lib_deps)
# In this tree the libraries read their headers where they lie; installed,
# from include/ (programs write #include <vantorium/Module.h>).
set(vt_lib_build_includes
    $<TARGET_PROPERTY:vt_common,INTERFACE_INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:vt_api,INTERFACE_INCLUDE_DIRECTORIES>)

add_library(vantorium SHARED ${vt_lib_objects})
set_target_properties(vantorium PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/libvantorium.map)
target_link_options(vantorium PRIVATE -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/libvantorium.map)
target_link_libraries(vantorium PRIVATE ${vt_lib_deps})
target_include_directories(vantorium INTERFACE
  "$<BUILD_INTERFACE:${vt_lib_build_includes}>" $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# Everything the library uses must be in it or in what it links; with the
# sanitizers the runtime comes with the executable instead.
if(NOT VT_SANITIZE AND NOT VT_TSAN AND NOT VT_FUZZ)
  target_link_options(vantorium PRIVATE -Wl,--no-undefined)
endif()

# The archive holds one relocatable object: all of the library's objects
# linked together ("ld -r"), after which every hidden symbol that is not
# weak is made local (localize_hidden.cmake says why weak ones stay).
# A program that links it may then define its own cobs_encode or
# aTime_MSSleep: the engine's functions of those names are resolved inside
# the object and invisible to the program's link. (Renaming the internals
# would hold only as long as nobody picks the same names again; this holds
# for any name.) The price is that a program takes the whole library, not
# just the objects it calls into.
set(vt_lib_merged ${CMAKE_CURRENT_BINARY_DIR}/vantorium-static.o)
add_custom_command(OUTPUT ${vt_lib_merged}
  COMMAND ${CMAKE_CXX_COMPILER} -r -nostdlib -o ${vt_lib_merged} ${vt_lib_objects}
  COMMAND ${CMAKE_COMMAND} -DOBJECT=${vt_lib_merged} -DREADELF=${CMAKE_READELF}
          -DOBJCOPY=${CMAKE_OBJCOPY} -P ${CMAKE_CURRENT_SOURCE_DIR}/localize_hidden.cmake
  DEPENDS vt_common vt_api ${vt_lib_objects} ${CMAKE_CURRENT_SOURCE_DIR}/localize_hidden.cmake
  COMMENT "Merging the static library's objects, engine symbols made local"
  COMMAND_EXPAND_LISTS VERBATIM)
add_library(vantorium_static STATIC ${vt_lib_merged})
set_source_files_properties(${vt_lib_merged} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
# A relocatable object carries no language: a C program that links the
# archive needs the C++ runtime named, as the .pc file names it.
set_target_properties(vantorium_static PROPERTIES LINKER_LANGUAGE CXX)
target_link_libraries(vantorium_static INTERFACE stdc++ m)
set_target_properties(vantorium_static PROPERTIES
  OUTPUT_NAME vantorium
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
# Installed, the archive's dependencies come from the package configuration
# (VantoriumConfig.cmake finds the libraries).
foreach(dep ${vt_lib_deps})
  target_link_libraries(vantorium_static INTERFACE $<BUILD_INTERFACE:${dep}>)
endforeach()
target_link_libraries(vantorium_static INTERFACE
  $<INSTALL_INTERFACE:Threads::Threads> $<INSTALL_INTERFACE:Vantorium::static_deps>)
target_include_directories(vantorium_static INTERFACE
  "$<BUILD_INTERFACE:${vt_lib_build_includes}>" $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS vantorium EXPORT VantoriumTargets
        LIBRARY DESTINATION ${VT_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
vt_install_remove_comment(${VT_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:vantorium> lib)
install(TARGETS vantorium_static EXPORT VantoriumTargets
        ARCHIVE DESTINATION ${VT_INSTALL_LIBDIR} COMPONENT dev)

# Public headers: the object layer, the core headers a program calls, and
# every header of the project that these include (found by reading their
# #include lines), so each installed header compiles on its own from the
# flat include/vantorium folder. Engine internals stay out because no
# public header includes them; tests/library_test.sh checks both.
set(VT_PUBLIC_HEADERS
  Module.h Link.h EntityClass.h SystemClass.h I2CClass.h aUEI.h
  aErr.h aLinkSpec.h aDiscovery.h aVersion.h aDefs.h aLink.h aLinkTable.h)
get_target_property(vt_header_dirs_common vt_common INTERFACE_INCLUDE_DIRECTORIES)
get_target_property(vt_header_dirs_api vt_api INTERFACE_INCLUDE_DIRECTORIES)
set(vt_header_dirs ${vt_header_dirs_api} ${vt_header_dirs_common})

# The path of the project header NAME in vt_header_dirs, or empty.
function(vt_find_header out name)
  set(${out} "" PARENT_SCOPE)
  foreach(dir ${vt_header_dirs})
    if(EXISTS ${dir}/${name})
      set(${out} ${dir}/${name} PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

set(vt_installed_headers "")
set(vt_pending ${VT_PUBLIC_HEADERS})
while(vt_pending)
  list(POP_FRONT vt_pending name)
  vt_find_header(path ${name})
  if(NOT path)
    message(FATAL_ERROR "public header ${name} is not in ${vt_header_dirs}")
  endif()
  if(path IN_LIST vt_installed_headers)
    continue()
  endif()
  list(APPEND vt_installed_headers ${path})
  # A header's edits can add includes: read it again when it changes.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(STRINGS ${path} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*" "\\1" included "${line}")
    vt_find_header(found ${included})
    if(found)
      list(APPEND vt_pending ${included})
    endif()
  endforeach()
endwhile()
install(FILES ${vt_installed_headers} DESTINATION ${VT_INSTALL_INCLUDEDIR} COMPONENT dev)

# The API reference, made by Doxygen from exactly the installed headers (a few
# seconds), into the development package's documentation. Without Doxygen
# (scripts/install-deps.sh installs it) the tree builds without it.
find_program(VT_DOXYGEN doxygen)
if(VT_DOXYGEN)
  set(VT_APIDOC_DIR ${CMAKE_CURRENT_BINARY_DIR}/apidoc)
  list(JOIN vt_installed_headers " " VT_APIDOC_INPUT)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/Doxyfile.in ${CMAKE_CURRENT_BINARY_DIR}/Doxyfile @ONLY)
  add_custom_command(OUTPUT ${VT_APIDOC_DIR}/html/index.html
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${VT_APIDOC_DIR}
    COMMAND ${VT_DOXYGEN} ${CMAKE_CURRENT_BINARY_DIR}/Doxyfile
    DEPENDS ${vt_installed_headers} ${CMAKE_CURRENT_BINARY_DIR}/Doxyfile ${CMAKE_CURRENT_SOURCE_DIR}/doxygen-filter.awk
    COMMENT "Generating the API reference (Doxygen)"
    VERBATIM)
  list(APPEND VT_DIST_OUTPUTS ${VT_APIDOC_DIR}/html/index.html)
  # Its scripts only fold and unfold parts of a page; jQuery is left out, as
  # Debian wants no embedded copy of it, and the pages read the same without.
  install(DIRECTORY ${VT_APIDOC_DIR}/html/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${VT_PACKAGE_DEV}/api
          COMPONENT dev PATTERN jquery.js EXCLUDE)
endif()

# pkg-config: the prefix is the one installed into (cmake --install --prefix,
# or /usr for the package), so the file is written at install time.
set(VT_PC_PREFIX "@VT_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/vantorium.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vantorium.pc.in @ONLY)
install(CODE "
  set(VT_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/vantorium.pc.in\" \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/vantorium.pc\" @ONLY)
" COMPONENT dev)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/vantorium.pc DESTINATION ${VT_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)

# CMake package: the exported targets (relocatable) and their configuration.
install(EXPORT VantoriumTargets NAMESPACE Vantorium:: DESTINATION ${VT_INSTALL_CMAKEDIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/VantoriumConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/VantoriumConfig.cmake INSTALL_DESTINATION ${VT_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/VantoriumConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VantoriumConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/VantoriumConfigVersion.cmake
        DESTINATION ${VT_INSTALL_CMAKEDIR} COMPONENT dev)
