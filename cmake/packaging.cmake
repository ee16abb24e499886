# Debian packages, one per install component: `cpack -G DEB` in the build
# directory.  A new package is one vorn_debian_package() call here, and the
# install rules of its directory put into its component (see the top-level
# CMakeLists.txt).  Dependencies on shared libraries outside the project are
# found by dpkg-shlibdeps; those between the packages are stated here.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorn-if)
set(CPACK_PACKAGE_VENDOR "vorn_if developers")
set(CPACK_PACKAGE_CONTACT "vorn_if developers <vorn-if@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The packages' own libraries, for dpkg-shlibdeps to find beside the system's.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/bin)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# Each package's description starts with its own summary line.  CPack puts a
# project-wide summary above it unless that summary is CPack's own default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_COMPONENTS_ALL)

# vorn_debian_package(COMPONENT NAME DESCRIPTION [SECTION section]
#                     [ARCHITECTURE all] [PACKAGES component...]
#                     [DEPENDS debian-relation...])
# DESCRIPTION is a summary line, then the long description.  PACKAGES are
# components of this project that the package needs, in the same version;
# DEPENDS are further Debian relations.
function(vorn_debian_package component name description)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "ARCHITECTURE;SECTION" "PACKAGES;DEPENDS")
  string(TOUPPER ${component} upper)
  set(CPACK_COMPONENTS_ALL ${CPACK_COMPONENTS_ALL} ${component} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${name} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_DESCRIPTION "${description}" PARENT_SCOPE)
  set(CPACK_COMPONENT_${upper}_DEPENDS ${arg_PACKAGES} PARENT_SCOPE)
  if(arg_DEPENDS)
    list(JOIN arg_DEPENDS ", " depends)
    set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${depends}" PARENT_SCOPE)
  endif()
  if(arg_ARCHITECTURE)
    set(CPACK_DEBIAN_${upper}_PACKAGE_ARCHITECTURE ${arg_ARCHITECTURE} PARENT_SCOPE)
  endif()
  if(arg_SECTION)
    set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${arg_SECTION} PARENT_SCOPE)
  endif()
endfunction()

vorn_debian_package(runtime libvorn-if${PROJECT_VERSION_MAJOR}
  "client library of the beam-position feedback unit\n\
libvorn_if reads the sample stream of the FPGA beam-position feedback unit\n\
and sends settings to its feedback controllers through the mailbox device.")
# The loader finds the library without ldconfig being run by hand.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# The header includes fftw3.h, and the CMake package finds FFTW through
# pkg-config.
vorn_debian_package(development libvorn-if-dev
  "client library of the beam-position feedback unit - development files\n\
The header, the pkg-config file and the CMake package of libvorn_if."
  SECTION libdevel PACKAGES runtime DEPENDS libfftw3-dev "pkgconf | pkg-config")

vorn_debian_package(tools vorn-tools
  "command-line client and driver stand-in of the beam-position feedback unit\n\
vornctl (with its manual page) reads from and sets the unit; vornsim runs\n\
any client against a simulated unit instead of the real devices, and\n\
vornsim-log decodes the mailbox exchanges it recorded."
  SECTION utils PACKAGES runtime)

vorn_debian_package(python python3-vorn
  "Python bindings of the beam-position feedback unit's client library\n\
The package vorn: readings as numpy arrays, settings, logins and the\n\
takeover of control, failures as exceptions."
  SECTION python ARCHITECTURE all PACKAGES runtime DEPENDS python3 python3-numpy)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS python3-matplotlib)

vorn_debian_package(tango vorn-tango
  "Tango device server of the beam-position feedback unit\n\
VornDS serves the unit's readings as attributes of a VornBpm device, and its\n\
settings once it has taken control."
  SECTION net PACKAGES runtime)

include(CPack)
