# `cpack -G DEB` in a build directory: one Debian package with the install
# tree under /usr. Its Depends come from dpkg-shlibdeps (dpkg-dev) run on
# the binaries, so they name the libraries the tools and libkro.so link.
set(CPACK_PACKAGE_NAME kro)
set(CPACK_PACKAGE_VENDOR "kro developers")
set(CPACK_PACKAGE_CONTACT "kro developers <kro@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Image tools over the kro library: KRO2 chunked images, PNG, JPEG text, GIF comparison")
set(CPACK_PACKAGE_DESCRIPTION
  "Eight small command-line image tools (unchunk, cutout, enchunk, plainout,\n\
recolor, annotate, imagemeta, imagematch) and the kro image library they\n\
use (libkro.so, libkro.a, kro.h, pkg-config and CMake files), with manuals.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools need only the Depends. Building against the installed library
# with kro.pc or the archive also needs the codecs' development files,
# which kro.pc names in Requires.private.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS
  "pkg-config, libpng-dev, zlib1g-dev, libzstd-dev, libdeflate-dev, libisal-dev, libjpeg62-turbo-dev, libgif-dev, libfreetype-dev, libfontconfig-dev")
# A shlibs file and the ldconfig trigger for libkro.so.0.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/demo-output/")
include(CPack)
