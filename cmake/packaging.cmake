# `cpack -G DEB` in a build directory: three Debian packages, split as
# Debian splits its own image libraries (libpng16-16, libpng-dev,
# libpng-tools), and a fourth for Python when the module is built:
#   libkro0     libkro.so.0 in /usr/lib/<multiarch>, with an ldconfig trigger
#   libkro-dev  kro.h, the libkro.so link, libkro.a, kro.pc, the CMake
#               package and kro(3)
#   kro-tools   the eight programs, the front program kro and their manuals
#   python3-kro the module kro in /usr/lib/python3/dist-packages (its
#               extension holds the library), byte-compiled by its scripts
# Their files come from install rules of their own (components that a plain
# `cmake --install` leaves out), since the Debian layout is fixed: /usr,
# the multiarch library directory, gzipped manuals, a copyright file and a
# changelog in each package's doc directory, and a kro.pc that names /usr
# rather than finding its place. The Depends of libkro0 and kro-tools come
# from dpkg-shlibdeps (dpkg-dev) run on their binaries.

set(KRO_DEB_MAINTAINER "kro maintainers <maintainers@users.noreply.c-seed-307c48b1.example>")
set(KRO_DEB_RELEASE 1)
set(KRO_DEB_VERSION ${PROJECT_VERSION}-${KRO_DEB_RELEASE})

if(CMAKE_LIBRARY_ARCHITECTURE)
  set(KRO_DEB_MULTIARCH ${CMAKE_LIBRARY_ARCHITECTURE})
else()
  execute_process(COMMAND dpkg-architecture -qDEB_HOST_MULTIARCH
    OUTPUT_VARIABLE KRO_DEB_MULTIARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT KRO_DEB_MULTIARCH)
  set(KRO_DEB_MULTIARCH ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
endif()
set(KRO_DEB_LIBDIR lib/${KRO_DEB_MULTIARCH})
set(KRO_DEB_CMAKE_DIR ${KRO_DEB_LIBDIR}/cmake/kro)
set(KRO_DEB_DIR ${CMAKE_CURRENT_BINARY_DIR}/debian)
file(MAKE_DIRECTORY ${KRO_DEB_DIR})

# The newest changelog entry is the version being packaged.
file(STRINGS cmake/debian/changelog KRO_DEB_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT KRO_DEB_CHANGELOG_TOP MATCHES "^kro \\(${KRO_DEB_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog: the newest entry is '${KRO_DEB_CHANGELOG_TOP}'; "
    "add one for ${KRO_DEB_VERSION}")
endif()

# kro.pc and the CMake package at their Debian places.
set(KRO_PC_PREFIX /usr)
set(KRO_PC_LIBDIR "\${prefix}/${KRO_DEB_LIBDIR}")
set(KRO_PC_INCLUDEDIR "\${prefix}/include")
configure_file(cmake/kro.pc.in ${KRO_DEB_DIR}/kro.pc @ONLY)
configure_package_config_file(cmake/kroConfig.cmake.in
  ${KRO_DEB_DIR}/kroConfig.cmake INSTALL_DESTINATION ${KRO_DEB_CMAKE_DIR})

# Manuals and changelog gzipped as Debian wants them: best compression, no
# name or time stamp in the header, so a rebuild gives the same bytes.
set(KRO_DEB_GZIPPED)
macro(kro_deb_gzip src dst)
  add_custom_command(OUTPUT ${dst} COMMAND gzip -9nc ${src} > ${dst} DEPENDS ${src} VERBATIM)
  list(APPEND KRO_DEB_GZIPPED ${dst})
endmacro()
file(MAKE_DIRECTORY ${KRO_DEB_DIR}/man1 ${KRO_DEB_DIR}/man3)
foreach(tool IN LISTS KRO_TOOLS)
  kro_deb_gzip(${CMAKE_CURRENT_SOURCE_DIR}/docs/man/${tool}.1 ${KRO_DEB_DIR}/man1/${tool}.1.gz)
endforeach()
kro_deb_gzip(${CMAKE_CURRENT_SOURCE_DIR}/docs/man/kro.1 ${KRO_DEB_DIR}/man1/kro.1.gz)
kro_deb_gzip(${CMAKE_CURRENT_SOURCE_DIR}/docs/man/kro.3 ${KRO_DEB_DIR}/man3/kro.3.gz)
kro_deb_gzip(${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/changelog ${KRO_DEB_DIR}/changelog.Debian.gz)
add_custom_target(kro_deb_files ALL DEPENDS ${KRO_DEB_GZIPPED})

set(KRO_DEB_COMPONENTS libkro0 libkro-dev)
install(TARGETS kro_shared EXPORT kroDebSharedTargets
  LIBRARY DESTINATION ${KRO_DEB_LIBDIR} COMPONENT libkro0 NAMELINK_COMPONENT libkro-dev
  EXCLUDE_FROM_ALL)
install(TARGETS kro EXPORT kroDebStaticTargets
  ARCHIVE DESTINATION ${KRO_DEB_LIBDIR} COMPONENT libkro-dev EXCLUDE_FROM_ALL)
install(FILES kro/kro.h DESTINATION include COMPONENT libkro-dev EXCLUDE_FROM_ALL)
install(FILES ${KRO_DEB_DIR}/kro.pc DESTINATION ${KRO_DEB_LIBDIR}/pkgconfig
  COMPONENT libkro-dev EXCLUDE_FROM_ALL)
install(EXPORT kroDebSharedTargets FILE kroSharedTargets.cmake NAMESPACE kro::
  DESTINATION ${KRO_DEB_CMAKE_DIR} COMPONENT libkro-dev EXCLUDE_FROM_ALL)
install(EXPORT kroDebStaticTargets FILE kroStaticTargets.cmake NAMESPACE kro::
  DESTINATION ${KRO_DEB_CMAKE_DIR} COMPONENT libkro-dev EXCLUDE_FROM_ALL)
install(FILES ${KRO_DEB_DIR}/kroConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/kroConfigVersion.cmake
  DESTINATION ${KRO_DEB_CMAKE_DIR} COMPONENT libkro-dev EXCLUDE_FROM_ALL)
install(FILES ${KRO_DEB_DIR}/man3/kro.3.gz DESTINATION share/man/man3
  COMPONENT libkro-dev EXCLUDE_FROM_ALL)
if(KRO_BUILD_TOOLS)
  list(APPEND KRO_DEB_COMPONENTS kro-tools)
  install(TARGETS ${KRO_TOOLS} kro_front RUNTIME DESTINATION bin COMPONENT kro-tools EXCLUDE_FROM_ALL)
  foreach(tool IN LISTS KRO_TOOLS ITEMS kro)
    install(FILES ${KRO_DEB_DIR}/man1/${tool}.1.gz DESTINATION share/man/man1
      COMPONENT kro-tools EXCLUDE_FROM_ALL)
  endforeach()
  install(FILES docs/formats.md DESTINATION share/doc/kro-tools COMPONENT kro-tools EXCLUDE_FROM_ALL)
endif()
if(KRO_BUILD_PYTHON)
  # The Python module in Debian's place for every python3 version's
  # modules; the extension carries its ABI tag (cpython-311-...).
  list(APPEND KRO_DEB_COMPONENTS python3-kro)
  set(KRO_DEB_PYTHON_DIR lib/python3/dist-packages/kro)
  install(TARGETS kro_python LIBRARY DESTINATION ${KRO_DEB_PYTHON_DIR} COMPONENT python3-kro EXCLUDE_FROM_ALL)
  foreach(src IN LISTS KRO_PYTHON_SOURCES)
    install(FILES python/${src} DESTINATION ${KRO_DEB_PYTHON_DIR} COMPONENT python3-kro EXCLUDE_FROM_ALL)
  endforeach()
endif()
foreach(component IN LISTS KRO_DEB_COMPONENTS)
  install(FILES cmake/debian/copyright ${KRO_DEB_DIR}/changelog.Debian.gz
    DESTINATION share/doc/${component} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# dpkg runs ldconfig once for all the libraries of a transaction.
file(WRITE ${KRO_DEB_DIR}/triggers "activate-noawait ldconfig\n")
file(WRITE ${KRO_DEB_DIR}/shlibs "libkro 0 libkro0 (>= ${PROJECT_VERSION})\n")

set(CPACK_PACKAGE_NAME kro)
set(CPACK_PACKAGE_VENDOR "the kro developers")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "${KRO_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${KRO_DEB_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KRO_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE kro)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KRO_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_LIBKRO0_PACKAGE_NAME libkro0)
set(CPACK_DEBIAN_LIBKRO0_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBKRO0_PACKAGE_MULTIARCH same)
# CPack's dpkg-shlibdeps run would also give libkro0 a postinst and a postrm
# calling ldconfig, the trigger's job: its Depends come from
# cmake/debian/cpack-config.cmake.in instead.
set(CPACK_DEBIAN_LIBKRO0_PACKAGE_SHLIBDEPS OFF)
file(READ cmake/debian/cpack-config.cmake.in KRO_DEB_CPACK_CONFIG)
file(GENERATE OUTPUT ${KRO_DEB_DIR}/cpack-config.cmake CONTENT "${KRO_DEB_CPACK_CONFIG}")
set(CPACK_PROJECT_CONFIG_FILE ${KRO_DEB_DIR}/cpack-config.cmake)
set(CPACK_DEBIAN_LIBKRO0_PACKAGE_CONTROL_EXTRA ${KRO_DEB_DIR}/shlibs ${KRO_DEB_DIR}/triggers)
set(CPACK_COMPONENT_LIBKRO0_DESCRIPTION "kro image library
kro reads and writes palette and truecolour images: PNG, JPEG, GIF and its
own KRO and KRO2 formats (KRO2 holds an image in chunks, so a region of a
huge image decodes without reading the rest), and draws TrueType text.

This package contains the shared library.")

set(CPACK_DEBIAN_LIBKRO-DEV_PACKAGE_NAME libkro-dev)
set(CPACK_DEBIAN_LIBKRO-DEV_PACKAGE_SECTION libdevel)
list(JOIN KRO_DEB_DEV_DEPENDS ", " KRO_DEB_DEV_DEPENDS)
# The static library's users link its codec libraries: pkg-config and
# find_package(kro) need their development files.
set(CPACK_DEBIAN_LIBKRO-DEV_PACKAGE_DEPENDS "libkro0 (= ${KRO_DEB_VERSION}), ${KRO_DEB_DEV_DEPENDS}")
set(CPACK_COMPONENT_LIBKRO-DEV_DESCRIPTION "kro image library (development files)
kro reads and writes palette and truecolour images: PNG, JPEG, GIF and its
own KRO and KRO2 formats, and draws TrueType text.

This package contains the header kro.h, the static library, the
pkg-config file, the CMake package and the manual page kro(3).")

set(CPACK_DEBIAN_KRO-TOOLS_PACKAGE_NAME kro-tools)
set(CPACK_DEBIAN_KRO-TOOLS_PACKAGE_SECTION graphics)
set(CPACK_COMPONENT_KRO-TOOLS_DESCRIPTION "command-line tools for chunked KRO2, PNG, JPEG and GIF images
Eight small programs over the kro image library: unchunk and cutout turn a
KRO2 image, or a region of it, into PNG; enchunk turns PNG into KRO2;
plainout turns KRO into PNG; recolor moves a palette between KRO2 images;
annotate draws text onto a JPEG; imagemeta reports on and edits a PNG's
interlace flag and transparent colour; imagematch compares two GIFs.
The front program kro adds overview levels to a KRO2 file (kro levels)
and describes a picture file (kro info).")

if(KRO_BUILD_PYTHON)
  # The interpreter the extension was built for: python3 of that minor
  # version, as dh_python3 would write it.
  set(KRO_DEB_PY ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR})
  math(EXPR KRO_DEB_PY_NEXT "${Python_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON3-KRO_PACKAGE_NAME python3-kro)
  set(CPACK_DEBIAN_PYTHON3-KRO_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON3-KRO_PACKAGE_DEPENDS
    "python3 (>= ${KRO_DEB_PY}~), python3 (<< ${Python_VERSION_MAJOR}.${KRO_DEB_PY_NEXT}), python3-numpy")
  set(CPACK_DEBIAN_PYTHON3-KRO_PACKAGE_RECOMMENDS "python3-dask, python3-distributed")
  # Byte-compiled at install and the compiled files removed before removal,
  # as dh_python3's scripts do, so a purge leaves no __pycache__ behind.
  file(WRITE ${KRO_DEB_DIR}/python3/postinst "#!/bin/sh\nset -e\n"
    "if [ \"$1\" = configure ] && command -v py3compile >/dev/null 2>&1; then\n"
    "  py3compile -p python3-kro\nfi\n")
  file(WRITE ${KRO_DEB_DIR}/python3/prerm "#!/bin/sh\nset -e\n"
    "if command -v py3clean >/dev/null 2>&1; then\n  py3clean -p python3-kro\nfi\n")
  set(CPACK_DEBIAN_PYTHON3-KRO_PACKAGE_CONTROL_EXTRA ${KRO_DEB_DIR}/python3/postinst ${KRO_DEB_DIR}/python3/prerm)
  set(CPACK_COMPONENT_PYTHON3-KRO_DESCRIPTION "Python module for kro images: NumPy regions and Dask arrays
The module kro reads regions of chunked KRO2 images, and KRO and PNG
images, into NumPy arrays (RGBA or palette indexes) and writes arrays as
KRO2 and PNG. kro.dask gives a KRO2 image as a Dask array read lazily by
the workers of a cluster, and has the workers encode a Dask array as a
KRO2 file of any size.")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/demo-output/")
include(CPack)
