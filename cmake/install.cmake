# The install tree: the tools, the library as archive and shared object, its
# header, a pkg-config file, a CMake package and the manuals. Included at
# the end of the top-level CMakeLists.txt, once `kro` has all its sources
# and link libraries.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The shared library is for other programs: the tools keep linking the
# archive, so each loads only the codec libraries it calls. Both are made
# of the same objects, compiled once (position-independent, hidden
# visibility, KRO_BUILDING).
get_target_property(KRO_LIB_LINKS kro LINK_LIBRARIES)
add_library(kro_shared SHARED $<TARGET_OBJECTS:kro>)
target_include_directories(kro_shared PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/kro>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(kro_shared PRIVATE ${KRO_LIB_LINKS})
set_target_properties(kro_shared PROPERTIES
  OUTPUT_NAME kro
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  EXPORT_NAME kro_shared
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/kro.map)
# Hidden visibility still exports the std:: templates the codecs
# instantiate (libstdc++ marks its namespace default); the version script
# keeps the dynamic symbol table to the API of kro.h.
target_link_options(kro_shared PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/cmake/kro.map)
if(NOT KRO_SANITIZE AND NOT KRO_BUILD_FUZZERS)
  # A codec library missing from the link shows here, not in a user's link.
  target_link_options(kro_shared PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(kro PROPERTIES EXPORT_NAME kro_static)

# What the archive's users must link too: each of its link libraries as a
# CMake dependency (kroConfig.cmake), as a pkg-config module or flag
# (kro.pc) and as the Debian package of its development files, which
# libkro-dev depends on. A library added to `kro` that is missing here stops the
# configure, so the installed package never lacks it.
set(KRO_FIND_DEPENDENCIES "")
set(KRO_PC_REQUIRES_PRIVATE "")
set(KRO_PC_LIBS_PRIVATE "")
set(KRO_DEB_DEV_DEPENDS "")
foreach(lib IN LISTS KRO_LIB_LINKS)
  if(lib STREQUAL "PNG::PNG")
    string(APPEND KRO_FIND_DEPENDENCIES "find_dependency(PNG)\n")
    list(APPEND KRO_PC_REQUIRES_PRIVATE libpng)
    list(APPEND KRO_DEB_DEV_DEPENDS libpng-dev)
  elseif(lib STREQUAL "ZLIB::ZLIB")
    string(APPEND KRO_FIND_DEPENDENCIES "find_dependency(ZLIB)\n")
    list(APPEND KRO_PC_REQUIRES_PRIVATE zlib)
    list(APPEND KRO_DEB_DEV_DEPENDS zlib1g-dev)
  elseif(lib STREQUAL "PkgConfig::ZSTD" OR lib STREQUAL "PkgConfig::DEFLATE" OR lib STREQUAL "PkgConfig::ISAL")
    string(REPLACE "PkgConfig::" "" prefix ${lib})
    if(prefix STREQUAL "ZSTD")
      set(module libzstd)
      list(APPEND KRO_DEB_DEV_DEPENDS libzstd-dev)
    elseif(prefix STREQUAL "ISAL")
      set(module libisal)
      list(APPEND KRO_DEB_DEV_DEPENDS libisal-dev)
    else()
      set(module libdeflate)
      list(APPEND KRO_DEB_DEV_DEPENDS libdeflate-dev)
    endif()
    string(APPEND KRO_FIND_DEPENDENCIES
      "if(NOT TARGET ${lib})\n"
      "  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${module})\n"
      "  if(NOT ${prefix}_FOUND)\n"
      "    set(kro_FOUND FALSE)\n"
      "    set(kro_NOT_FOUND_MESSAGE \"kro's archive needs ${module} (pkg-config found none)\")\n"
      "    return()\n"
      "  endif()\n"
      "endif()\n")
    list(APPEND KRO_PC_REQUIRES_PRIVATE ${module})
  elseif(lib STREQUAL "JPEG::JPEG")
    string(APPEND KRO_FIND_DEPENDENCIES "find_dependency(JPEG)\n")
    list(APPEND KRO_PC_REQUIRES_PRIVATE libjpeg)
    list(APPEND KRO_DEB_DEV_DEPENDS libjpeg-dev)
  elseif(lib STREQUAL "GIF::GIF")
    # giflib ships no pkg-config file on Debian.
    string(APPEND KRO_FIND_DEPENDENCIES "find_dependency(GIF)\n")
    list(APPEND KRO_PC_LIBS_PRIVATE -lgif)
    list(APPEND KRO_DEB_DEV_DEPENDS libgif-dev)
  elseif(lib STREQUAL "Freetype::Freetype")
    string(APPEND KRO_FIND_DEPENDENCIES "find_dependency(Freetype)\n")
    list(APPEND KRO_PC_REQUIRES_PRIVATE freetype2)
    list(APPEND KRO_DEB_DEV_DEPENDS libfreetype-dev)
  elseif(lib STREQUAL "Fontconfig::Fontconfig")
    string(APPEND KRO_FIND_DEPENDENCIES "find_dependency(Fontconfig)\n")
    list(APPEND KRO_PC_REQUIRES_PRIVATE fontconfig)
    list(APPEND KRO_DEB_DEV_DEPENDS libfontconfig-dev)
  elseif(lib STREQUAL "Threads::Threads")
    string(APPEND KRO_FIND_DEPENDENCIES "set(THREADS_PREFER_PTHREAD_FLAG ON)\nfind_dependency(Threads)\n")
    list(APPEND KRO_PC_LIBS_PRIVATE -pthread)
  else()
    message(FATAL_ERROR "cmake/install.cmake: kro links ${lib}; add it to the installed "
      "package's dependencies (kroConfig.cmake and kro.pc)")
  endif()
endforeach()
# The archive is C++: a C program linking it needs the C++ runtime, the
# libraries the C++ compiler links beyond the C compiler's (stdc++ and m
# with GCC).
set(KRO_CXX_RUNTIME ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_ITEM KRO_CXX_RUNTIME ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_DUPLICATES KRO_CXX_RUNTIME)
foreach(lib IN LISTS KRO_CXX_RUNTIME)
  list(APPEND KRO_PC_LIBS_PRIVATE -l${lib})
endforeach()
string(REGEX REPLACE "([^\n]+)" "  \\1" KRO_FIND_DEPENDENCIES "${KRO_FIND_DEPENDENCIES}")
list(JOIN KRO_PC_REQUIRES_PRIVATE " " KRO_PC_REQUIRES_PRIVATE)
list(JOIN KRO_PC_LIBS_PRIVATE " " KRO_PC_LIBS_PRIVATE)

# kro.pc finds its prefix from its own place, so an installed tree can be
# moved or installed with --prefix without rewriting it.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KRO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH KRO_PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" KRO_PC_UP "${KRO_PC_UP}")
  set(KRO_PC_PREFIX "\${pcfiledir}/${KRO_PC_UP}")
endif()
set(KRO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(KRO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(cmake/kro.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kro.pc @ONLY)

set(KRO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kro)
install(TARGETS kro_shared EXPORT kroSharedTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS kro EXPORT kroStaticTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(KRO_BUILD_TOOLS)
  install(TARGETS ${KRO_TOOLS} kro_front RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES kro/kro.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT kroSharedTargets NAMESPACE kro:: DESTINATION ${KRO_CMAKE_DIR})
install(EXPORT kroStaticTargets NAMESPACE kro:: DESTINATION ${KRO_CMAKE_DIR})
configure_package_config_file(cmake/kroConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kroConfig.cmake INSTALL_DESTINATION ${KRO_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kroConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kroConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/kroConfigVersion.cmake DESTINATION ${KRO_CMAKE_DIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kro.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Manuals: one page per tool, kro(1) for the front program and kro(3) for
# the library.
set(KRO_MAN_PAGES ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/kro.1)
foreach(tool IN LISTS KRO_TOOLS)
  list(APPEND KRO_MAN_PAGES ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/${tool}.1)
endforeach()
if(KRO_BUILD_TOOLS)
  install(FILES ${KRO_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES docs/man/kro.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES docs/formats.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(KRO_BUILD_TESTS AND KRO_BUILD_TOOLS)
  add_subdirectory(tests/install)
  add_subdirectory(tests/readme)
endif()
